#pragma once

// The signed-in account's media folders for the code below the account
// registry, which lives above this layer. The program installs the source at
// start-up; until then the answer is the user's Movies and Pictures folders
// (previews in their "screenshots" sub-folders) and no login. Per-account
// files go to <folder> + "/" + login.

#include <QString>
#include <functional>

struct AccountFolders {
    QString video;
    QString videoPreview;
    QString snapshots;
    QString photoPreview;
    QString login; // empty while nobody is signed in
};

// Any thread may ask; the source must answer from any thread.
void setAccountFoldersSource(std::function<AccountFolders()> source);
AccountFolders accountFolders();
