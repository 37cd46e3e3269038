/*
 * Holds the program's constants as inline variables, so all including sources share one
 * definition, and declares the function passing two to Qt.
 */
#pragma once

#include <QString>

// Fixed identity of the program.
namespace AppInfo {
inline const QString kWindowTitle = QStringLiteral("Zelvo Desk");
inline const QString kSoftwareVersion = QStringLiteral("2.0.9");
inline const QString kApplicationNumber = QStringLiteral("781");
inline constexpr int kProductionFlag = 1;
inline const QString kMainQml = QStringLiteral("qrc:/qml/main.qml");

void applyToApplication();
} // namespace AppInfo
