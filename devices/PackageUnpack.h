#pragma once

// Unpacks a package into a fresh folder of its own. Every entry must stay
// inside that folder: absolute names, "..", backslashes, links and devices
// are refused before anything is written. The entry count and the unpacked
// size are bounded, the unpacked size must fit the receiving volume, and a
// failure removes the folder again, so nothing outside it is ever touched.

#include "devices/PackageCheck.h"

#include <QString>

namespace zd::devices {

struct UnpackLimits {
    int maxEntries = 4096;
    qint64 maxTotalBytes = qint64(4) << 30;
};

struct UnpackResult {
    bool ok = false;
    QString folder;  // the fresh folder (only when ok)
    QString version; // the manifest's (signed) version, when one was required
    QString error;   // the user's text when not ok
};

// Makes a new folder "unpack-XXXXXX" under `parentFolder` (created when
// missing) and unpacks `zipPath` into it. With a requirement the package
// must carry a manifest that meets it (see PackageCheck.h), checked before
// anything is written; every file's bytes are checked against the
// manifest's digest as they are written, and the folder is only handed out
// once all match. The manifest itself is not unpacked.
UnpackResult unpackPackage(const QString &zipPath, const QString &parentFolder, const UnpackLimits &limits = {},
                           const PackageRequirement *requirement = nullptr);

// True for an entry name that stays inside the folder it is unpacked into.
bool isConfinedEntryName(const QString &name);

} // namespace zd::devices
