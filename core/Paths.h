#pragma once

// Where things are: the program's folder, the address prefixes of stream
// and file addresses, the gallery folder and the folders of recorded videos.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

// "file:///", the prefix of absolute file addresses.
extern const QString fileUrlPrefix;

// The program's folder followed by "/", in UTF-8.
QByteArray applicationDirPath();

// Turns an address into a local path:
//   "bundle:" / "bundle://" + relative  -> program folder + relative
//   "file:///" + absolute               -> absolute path
//   "file:" / "file://" + relative      -> program folder + relative
// Prefixes are case-sensitive; anything else comes back unchanged.
QString resolveResourcePath(const QString &address);

// The address of an absolute local path: "file:///" followed by the path
// (on systems whose paths start with "/", that slash is the third one).
QString localFileAddress(const QString &path);

// `name` inside `folder` as one clean path: no doubled separator, whatever
// the folder ends with (folders from the settings often end with "/").
QString pathInFolder(const QString &folder, const QString &name);

// `name` + `suffix` when nothing of that name is in `folder`, else the first
// free of name_2, name_3, ... (up to name_9999): a new file never replaces an
// earlier one nor writes through a link (a dangling link counts as taken).
QString freeFileName(const QString &folder, const QString &name, const QString &suffix);

// The folder for screenshots: "gallery_paths" of the program's settings, or
// the user's pictures folder + "/Brenn" (created when missing).
QString galleryPath(bool asUrl = false);
void setGalleryPath(const QString &path);

// Folders searched for recorded videos: the program's folder ("file://")
// and the user's movies folder + "/Brenn/" (created when missing).
QStringList videoFolders();
// The "*.mp4*" and "*.ts*" files of those folders, each as its folder text
// followed by the file name.
QStringList videoFiles();

// The preview-image cache belongs to the program, above this library: the
// program installs how the cache names the file of an address, quality and
// variant (-1: none given) before anything asks for a cached picture.
using ImageCacheNamer = std::function<QString(const QUrl &address, int quality, int variant)>;
void setImageCacheNamer(ImageCacheNamer namer);

// The cache file the namer gives an address, quality and variant (a lens
// index, or -1); empty when no cache namer is installed. No file is touched.
QString imageCacheFilePath(const QUrl &address, int quality, int variant);

// The local file of a picture kept by the preview-image cache: its path when
// `raw`, else its address when the file exists and an empty text otherwise.
// Empty when no cache namer is installed.
QString cachedImageFileUrl(const QString &imageAddress, bool raw = false);

// The file under which the web cache keeps its copy of `address`: the cache
// folder + `folder` + "/" + the address's MD5 (hex) + `suffix` + "." + the
// extension of the address's file name (dropped when it holds a control
// character or a separator). Whether the file exists is not checked.
QString webCacheFileName(const QUrl &address, const QString &folder, const QString &suffix = QString());
