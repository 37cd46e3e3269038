/*
 * Keeps one replaceable callback behind a mutex and asks it for the folders on each call; while
 * none is installed, the answer comes from the platform's standard locations and the login stays
 * empty.
 */
#include "core/AccountFolders.h"

#include <QStandardPaths>
#include <mutex>

namespace {

std::mutex &sourceLock()
{
    static std::mutex lock;
    return lock;
}

std::function<AccountFolders()> &source()
{
    static std::function<AccountFolders()> installed;
    return installed;
}

} // namespace

void setAccountFoldersSource(std::function<AccountFolders()> newSource)
{
    std::lock_guard<std::mutex> lock(sourceLock());
    source() = std::move(newSource);
}

AccountFolders accountFolders()
{
    std::function<AccountFolders()> current;
    {
        std::lock_guard<std::mutex> lock(sourceLock());
        // Copied so that the source runs with the lock released and may itself install another one
        // without a deadlock.
        current = source();
    }
    if (current)
        return current();
    AccountFolders folders;
    folders.video = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    folders.snapshots = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    folders.videoPreview = folders.video + QStringLiteral("/screenshots");
    folders.photoPreview = folders.snapshots + QStringLiteral("/screenshots");
    return folders;
}
