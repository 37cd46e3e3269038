#pragma once

#include <QList>
#include <QPair>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

class QQuickView;

// The start-up steps of the program around its one view, shared by main()
// and the tests that open the real root window.
namespace Shell {

// The program's own command-line options.
struct ProgramOptions {
    // Where every settings store of the program lives for this run; empty:
    // the user's own stores.
    QString settingsDir;
    // "--setting KEY=VALUE", in the order given (a later one wins).
    QList<QPair<QString, QString>> settings;
    bool help = false;
    // "--verbose": the program's debug and info lines reach the terminal.
    bool verbose = false;
};

// "usage: ..." text of the options.
QString programUsage();

// Reads the arguments after the program's name (Qt's own options already
// taken out): "--settings-dir DIR", "--setting KEY=VALUE" (repeatable; the
// "--option=value" forms too) and "--help". False with *error naming the
// first malformed or unknown argument.
bool parseProgramOptions(const QStringList &arguments, ProgramOptions *options, QString *error);

// Moves every settings store under options.settingsDir (made owner-only
// when it does not exist yet) and writes the settings through the services'
// store. It must run before any service is made: the services read their
// settings when they are made. False with *error, and nothing changed, when
// the folder cannot be made or written.
bool applyProgramOptions(const ProgramOptions &options, QString *error);

// Without --verbose only warnings and errors are printed (also from
// destructors that run after the application's end), the media library is
// silent and standard output goes nowhere; rules the user set in
// QT_LOGGING_RULES keep everything as it is.
void applyLogVerbosity(const ProgramOptions &options);

// Prepares the media library's networking (formats and codecs need no
// registration with this FFmpeg).
void initMediaLibrary();

// Where a window of `window` size is centred on a screen of `screen` size:
// half the difference each way, truncated toward zero, not clamped (a
// screen smaller than the window gives a negative place).
QPoint centredPosition(const QSize &screen, const QSize &window);

// Registers the types the program registers before it makes its view.
void registerEarlyTypes();

// Registers everything on the view's root context, loads the root document,
// publishes the main window, titles, places and shows the window, and makes
// its first size its minimum. False when the root document failed to load
// (the errors are logged).
bool openMainWindow(QQuickView &view);

} // namespace Shell
