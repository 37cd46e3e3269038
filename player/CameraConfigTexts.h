#pragma once

#include <QByteArray>
#include <QString>

// The one-source player configurations the camera player item runs. Every
// value goes through an XML writer, so an address or a path never changes
// the document's structure. An address XML cannot carry (control characters,
// unpaired surrogates) gives an empty text: the configuration then has no
// source, rather than one with another address.
namespace zd::cameraplayer {

// The mount-orientation key of a ZDTypes::ZDOrientation number ("auto" for
// any other number).
QString orientationProfile(int orientation);

// A camera address (or a file) on the two-lens profile "_e".
QByteArray cameraConfigText(const QString &url, const QString &orientationKey);
// The live output of the camera now played.
QByteArray liveOutputConfigText(const QString &url);
// A two-lens recording converted with dynamic stitching and colour matching.
QByteArray conversionConfigText(const QString &inputFile, const QString &orientationKey);
// An address played as a single sphere (the demo cameras).
QByteArray demoConfigText(const QString &url);

} // namespace zd::cameraplayer
