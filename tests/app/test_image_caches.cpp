// The picture and file caches against a scripted loopback HTTP server:
// file names, lookup order, parallel downloads and waiting lists, short and
// non-picture bodies, thumbnails, redirections, compressed bodies, part files
// with ranges, retries, trimming, a full disk and the blocking fetch with its
// credentials.

#include "GalleryFixture.h"
#include "app/ImageCache.h"
#include "app/ImageCacher.h"
#include "app/SyncHTTPWorker.h"
#include "app/WebImageCache.h"
#include "core/Source.h"
#include "core/ViewMath.h"
#include "support/HttpTestServer.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRandomGenerator>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zdtest;

namespace {

QByteArray jpeg(int width, int height, bool noise = false)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    if (noise) {
        QRandomGenerator random(7);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, random.generate());
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", noise ? 100 : 80);
    return data;
}

// A PNG that is small on the wire but declares `side` x `side` pixels (one
// bit each, all black): complete and valid, so only its declared size can
// tell it from an ordinary picture.
QByteArray pngBomb(int side)
{
    auto crc32 = [](const QByteArray &bytes) {
        quint32 crc = 0xffffffffu;
        for (char c : bytes) {
            crc ^= quint8(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto be32 = [](quint32 v) {
        QByteArray b(4, Qt::Uninitialized);
        for (int i = 0; i < 4; ++i)
            b[i] = char(v >> (24 - 8 * i));
        return b;
    };
    auto chunk = [&](const QByteArray &type, const QByteArray &data) {
        return be32(quint32(data.size())) + type + data + be32(crc32(type + data));
    };
    // 1-bit greyscale, no interlace.
    const QByteArray header = be32(quint32(side)) + be32(quint32(side)) + QByteArray("\x01\x00\x00\x00\x00", 5);
    const QByteArray raw(int((side + 7) / 8 + 1) * side, '\0'); // filter byte 0 and zero bits per row
    const QByteArray zlib = qCompress(raw, 9).mid(4);           // without Qt's length prefix
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", {});
}

QSize imageSize(const QString &path)
{
    return QImageReader(path).size();
}

QString md5(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Every cache location of the process inside a fresh folder.
class CacheTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        useLocations(path());
        ASSERT_TRUE(m_server.ok());
    }
    static void useLocations(const QString &root)
    {
        qputenv("XDG_CACHE_HOME", (root + "/cache").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
    }
    HttpTestServer m_server;

    // The preview cache and the thumbnail cacher both refuse what the server
    // answers at `route`: an error, nothing stored, nothing shown.
    void expectPreviewCachesRefuse(const QByteArray &route)
    {
        ImageCache cache;
        QSignalSpy errors(&cache, &ImageCache::imageDownloadError);
        Source source;
        source.preview = m_server.url(route);
        cache.requestImage(&source);
        ASSERT_TRUE(errors.wait(10000)) << route.constData();
        EXPECT_EQ(cache.findCachedFile(QUrl(source.preview), 0), QString()) << route.constData();

        ImageCacher cacher;
        QSignalSpy shown(&cacher, &ImageCacher::showImage);
        cacher.checkImageUrl(m_server.url(route), 3);
        ASSERT_TRUE(waitFor([&] { return !cacher.isDownloading(); }, 10000)) << route.constData();
        EXPECT_EQ(shown.count(), 0) << route.constData();
        EXPECT_FALSE(QFileInfo::exists(cacher.cacheFilePathFor(3, m_server.url(route)))) << route.constData();
    }
};

// ---------------------------------------------------------------- ImageCache

using ImageCacheTest = CacheTest;

TEST_F(ImageCacheTest, NamesOneFilePerAddressQualityAndVariant)
{
    ImageCache cache;
    struct Case {
        QString url;
        int quality, variant;
        QString name;
    };
    const Case cases[] = {
        {"http://host/a/b.jpg?k=v&x=1", 0, -1, "http_host_a_b.jpg_k=v_x=1.0"},
        {"http://host/a/b.jpg", -1, -1, "http_host_a_b.jpg.s"},
        {"http://host/a/b.jpg", 10, -1, "http_host_a_b.jpg.10"},
        {"http://host/a/b.jpg", 2, 0, "http_host_a_b.jpg.2_P0.jpg"},
        {"http://user:secret@host:8080/a/b.jpg", 0, -1, "http_host_a_b.jpg.0"},
        {"file:///x\\y/@z", 1, 3, "file_x%5Cy_z.1_P3.jpg"}, // QUrl encodes the backslash
    };
    for (const Case &c : cases)
        EXPECT_EQ(cache.cacheFilePath(QUrl(c.url), c.quality, c.variant).toStdString(),
                  (cacheDirPath() + "imagecache/" + c.name).toStdString());
}

TEST_F(ImageCacheTest, FindsThePreferredThenTheFullThenTheThumbnail)
{
    ImageCache cache;
    const QUrl url("http://host/p.jpg");
    EXPECT_EQ(cache.findCachedFile(url, 2), QString());
    ASSERT_TRUE(writeFile(cache.cacheFilePath(url, -1, -1), "s"));
    EXPECT_EQ(cache.findCachedFile(url, 2), cache.cacheFilePath(url, -1, -1));
    ASSERT_TRUE(writeFile(cache.cacheFilePath(url, 1, -1), "1"));
    EXPECT_EQ(cache.findCachedFile(url, 2), cache.cacheFilePath(url, 1, -1));
    ASSERT_TRUE(writeFile(cache.cacheFilePath(url, 0, -1), "0"));
    EXPECT_EQ(cache.findCachedFile(url, 2), cache.cacheFilePath(url, 0, -1));
    ASSERT_TRUE(writeFile(cache.cacheFilePath(url, 2, -1), "2"));
    EXPECT_EQ(cache.findCachedFile(url, 2), cache.cacheFilePath(url, 2, -1));
}

TEST_F(ImageCacheTest, FourDownloadsAtATimeTheRestWaitAndFailuresMoveTheQueue)
{
    ImageCache cache;
    QSignalSpy done(&cache, &ImageCache::imageDownloadComplete);
    QSignalSpy errors(&cache, &ImageCache::imageDownloadError);
    const QByteArray picture = jpeg(800, 400);
    Source sources[6];
    for (int i = 0; i < 6; ++i) {
        const QByteArray route = "/p" + QByteArray::number(i) + ".jpg";
        sources[i].preview = m_server.url(route);
        HttpTestServer::Response r;
        r.body = picture;
        r.chunkSize = 4000;
        r.chunkIntervalMs = 20;
        if (i == 0) { // fails at once
            r = HttpTestServer::Response{};
            r.status = 404;
            r.reason = "Not Found";
            r.body = "gone";
        }
        if (i == 5) { // too short to be a picture
            r = HttpTestServer::Response{};
            r.body = QByteArray(31, 'x');
        }
        m_server.setRoute(route, r);
        cache.requestImage(&sources[i]);
    }
    EXPECT_EQ(cache.runningCount(), 4);
    EXPECT_EQ(cache.waitingCount(), 2);
    cache.requestImage(&sources[4]); // waiting already
    cache.requestImage(&sources[1]); // running already: sends nothing
    EXPECT_EQ(cache.waitingCount(), 2);

    ASSERT_TRUE(waitFor([&] { return done.count() + errors.count() == 6; }, 20000));
    EXPECT_EQ(errors.count(), 2);
    QList<Source *> failed;
    for (const auto &e : errors)
        failed << e.at(0).value<Source *>();
    EXPECT_TRUE(failed.contains(&sources[0]));
    EXPECT_TRUE(failed.contains(&sources[5]));
    EXPECT_EQ(m_server.requestCount("/p1.jpg"), 1);
    EXPECT_EQ(m_server.requestCount("/p4.jpg"), 1);
    EXPECT_EQ(cache.runningCount() + cache.waitingCount(), 0);

    // The picture and its 400-pixel thumbnail; nothing of the failures.
    const QUrl url(sources[1].preview);
    EXPECT_EQ(readFile(cache.cacheFilePath(url, 0, -1)), picture);
    EXPECT_EQ(imageSize(cache.cacheFilePath(url, -1, -1)), QSize(400, 200));
    EXPECT_EQ(QImageReader(cache.cacheFilePath(url, -1, -1)).format(), "jpeg");
    EXPECT_EQ(cache.findCachedFile(QUrl(sources[0].preview), 0), QString());
    EXPECT_EQ(cache.findCachedFile(QUrl(sources[5].preview), 0), QString());
}

TEST_F(ImageCacheTest, ShuttingDownEndsRunningDownloadsAndFetchesNothingMore)
{
    ImageCache cache;
    Source sources[6];
    HttpTestServer::Response silent;
    silent.silent = true;
    for (int i = 0; i < 6; ++i) {
        const QByteArray route = "/s" + QByteArray::number(i) + ".jpg";
        m_server.setRoute(route, silent);
        sources[i].preview = m_server.url(route);
        cache.requestImage(&sources[i]);
    }
    ASSERT_TRUE(waitFor([&] { return m_server.requestCount("/s3.jpg") == 1; }, 10000));
    EXPECT_EQ(cache.runningCount(), 4);
    EXPECT_EQ(cache.waitingCount(), 2);

    cache.shutDown();
    EXPECT_EQ(cache.runningCount() + cache.waitingCount(), 0);
    // Nothing waiting was started by the aborted ones, nor by a later request.
    cache.requestImage(&sources[5]);
    QTest::qWait(200);
    EXPECT_EQ(m_server.requestCount("/s4.jpg"), 0);
    EXPECT_EQ(m_server.requestCount("/s5.jpg"), 0);
    EXPECT_EQ(cache.runningCount() + cache.waitingCount(), 0);
}

TEST_F(ImageCacheTest, ABodyThatIsNoPictureIsNotStored)
{
    ImageCache cache;
    QSignalSpy errors(&cache, &ImageCache::imageDownloadError);
    Source source;
    source.preview = m_server.url("/page.jpg");
    m_server.setBody("/page.jpg", "<html><body>Please sign in to see this picture</body></html>", "text/html");
    cache.requestImage(&source);
    ASSERT_TRUE(errors.wait(10000));
    EXPECT_EQ(cache.findCachedFile(QUrl(source.preview), 0), QString());
}

// Each cache refuses a picture that declares more pixels than any real one
// has, before decoding it.
TEST_F(ImageCacheTest, APictureDeclaringAnEnormousSizeIsRefused)
{
    const QByteArray bomb = pngBomb(16000);
    ASSERT_LT(bomb.size(), 200000);
    QBuffer probe;
    probe.setData(bomb);
    ASSERT_EQ(QImageReader(&probe).size(), QSize(16000, 16000));
    m_server.setBody("/bomb.png", bomb, "image/png");
    m_server.setBody("/bomb.jpg", bomb, "image/png");

    expectPreviewCachesRefuse("/bomb.png");
    expectPreviewCachesRefuse("/bomb.jpg");

    WebImageCache web;
    web.setCacheDirName("filecache");
    QSignalSpy webErrors(&web, &WebImageCache::imageDownloadError);
    const QUrl url(m_server.url("/bomb.png"));
    web.getImagePath(url, false);
    ASSERT_TRUE(webErrors.wait(10000));
    EXPECT_FALSE(web.fileCached(url));
    EXPECT_FALSE(web.fileCached(url, ".part"));
    // A file already in the cache is not decoded into a scaled copy either.
    ASSERT_TRUE(writeFile(WebImageCache::getFileName(url, "other"), bomb));
    EXPECT_FALSE(FileWorker::scaleImageFile(WebImageCache::getFileName(url, "other"), path("scaled.png"), 0.01f));
    EXPECT_FALSE(QFileInfo::exists(path("scaled.png")));
}

// A downloaded picture's thumbnail fits a box 400 wide and twice as tall,
// neither side below 2: at the full width a 16x16000 picture would make a
// 400x400000 thumbnail (640 MB, more rows than a JPEG can hold), and a
// picture more than 800 times as wide as tall would make one of no rows,
// failing the download.
TEST_F(ImageCacheTest, ThumbnailsOfAnyShapeStaySmall)
{
    const struct {
        QSize picture;
        const char *format;
        QSize thumbnail;
    } cases[] = {
        {{1600, 800}, "jpg", {400, 200}}, {{400, 800}, "jpg", {400, 800}}, {{200, 400}, "jpg", {400, 800}},
        {{200, 401}, "jpg", {399, 800}},  {{400, 900}, "jpg", {356, 800}}, {{16, 16000}, "jpg", {2, 800}},
        {{800, 1}, "jpg", {400, 2}},      {{4000, 5}, "jpg", {400, 2}},    {{801, 1}, "jpg", {400, 2}},
        {{801, 1}, "png", {400, 2}},      {{4000, 4}, "jpg", {400, 2}},    {{4000, 4}, "png", {400, 2}},
        {{6000, 4}, "jpg", {400, 2}},     {{6000, 4}, "png", {400, 2}},    {{16000, 16}, "jpg", {400, 2}},
        {{16000, 16}, "png", {400, 2}},   {{32767, 1}, "jpg", {400, 2}},   {{32767, 1}, "png", {400, 2}},
    };
    ImageCache cache;
    QSignalSpy done(&cache, &ImageCache::imageDownloadComplete);
    QSignalSpy failed(&cache, &ImageCache::imageDownloadError);
    for (const auto &c : cases) {
        const QString route = QStringLiteral("/%1x%2.%3").arg(c.picture.width()).arg(c.picture.height()).arg(c.format);
        QImage image(c.picture, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray body;
        QBuffer buffer(&body);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(image.save(&buffer, c.format)) << qPrintable(route);
        m_server.setBody(route.toUtf8(), body, QByteArray("image/") + c.format);
        Source source;
        source.preview = m_server.url(route.toUtf8());
        const int before = done.count() + failed.count();
        cache.requestImage(&source);
        ASSERT_TRUE(waitFor([&] { return done.count() + failed.count() > before; }, 10000)) << qPrintable(route);
        EXPECT_EQ(failed.count(), 0) << qPrintable(route);
        EXPECT_EQ(QImageReader(cache.cacheFilePath(QUrl(source.preview), -1, -1)).size(), c.thumbnail)
            << qPrintable(route);
        failed.clear();
    }
}

// A peer that announces more than it sends: what arrived is no complete
// file, whatever a lenient decoder makes of it.
TEST_F(ImageCacheTest, ABodyShorterThanAnnouncedIsNotStored)
{
    HttpTestServer::Response cut;
    cut.body = jpeg(300, 200, true);
    cut.headers = {{"Content-Type", "image/jpeg"}};
    cut.truncateAt = cut.body.size() / 2;
    m_server.setRoute("/cut.jpg", cut);
    m_server.setRoute("/cut.bin", cut);

    expectPreviewCachesRefuse("/cut.jpg");

    WebImageCache web;
    web.setCacheDirName("filecache");
    QSignalSpy webErrors(&web, &WebImageCache::imageDownloadError);
    for (const QString route : {"/cut.jpg", "/cut.bin"}) {
        webErrors.clear();
        web.getImagePath(QUrl(m_server.url(route)), false);
        ASSERT_TRUE(webErrors.wait(10000)) << route.toStdString();
        EXPECT_FALSE(web.fileCached(QUrl(m_server.url(route)))) << route.toStdString();
    }
}

TEST_F(ImageCacheTest, AFullDiskIsReportedAndTheStoredPictureStays)
{
    SmallDisk disk(256);
    ASSERT_TRUE(disk.ok());
    useLocations(disk.path());
    ImageCache cache;
    Source source;
    source.preview = m_server.url("/big.jpg");
    const QString stored = cache.cacheFilePath(QUrl(source.preview), 0, -1);
    const QByteArray old = jpeg(64, 32);
    ASSERT_TRUE(writeFile(stored, old));
    const QByteArray big = jpeg(600, 600, true);
    ASSERT_GT(big.size(), 300 * 1024);
    m_server.setBody("/big.jpg", big, "image/jpeg");

    QSignalSpy done(&cache, &ImageCache::imageDownloadComplete);
    QSignalSpy errors(&cache, &ImageCache::imageDownloadError);
    cache.requestImage(&source);
    ASSERT_TRUE(errors.wait(10000));
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(readFile(stored), old);
    EXPECT_EQ(QDir(cache.cacheFolder()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(stored).fileName()});
}

// ---------------------------------------------------------------- ImageCacher

using ImageCacherTest = CacheTest;

TEST_F(ImageCacherTest, NamesByCameraAndDigest)
{
    ImageCacher cacher;
    const QString url = "http://host/thumb.jpg";
    EXPECT_EQ(cacher.cacheFilePathFor(12, url), cacher.cacheFolder() + "12_" + md5(url) + ".jpg");
    EXPECT_EQ(cacher.cacheFilePathFor(-1, url), cacher.cacheFolder() + md5(url) + ".jpg");
    EXPECT_NE(cacher.cacheFilePathFor(3, url), cacher.cacheFilePathFor(4, url));
    EXPECT_TRUE(cacher.cacheFolder().endsWith("/image_cache/"));
}

TEST_F(ImageCacherTest, ShowsCachedOrOlderThenNewAndKeepsOnlyTheNew)
{
    ImageCacher cacher;
    QSignalSpy shown(&cacher, &ImageCacher::showImage);
    const QString url = m_server.url("/cam7/new.jpg");
    const QByteArray picture = jpeg(320, 160);
    m_server.setBody("/cam7/new.jpg", picture, "image/jpeg");
    const QString older = cacher.cacheFilePathFor(7, "http://old/address.jpg");
    const QString otherCamera = cacher.cacheFilePathFor(8, "http://old/address.jpg");
    ASSERT_TRUE(writeFile(older, jpeg(10, 10)));
    ASSERT_TRUE(writeFile(otherCamera, jpeg(10, 10)));

    cacher.checkImageUrl(url, 7);
    ASSERT_EQ(shown.count(), 1); // the older one, at once
    EXPECT_EQ(shown.at(0).at(0).toString(), QUrl::fromLocalFile(older).toString());
    ASSERT_TRUE(shown.wait(10000));
    const QString fresh = cacher.cacheFilePathFor(7, url);
    EXPECT_EQ(shown.last().at(0).toString(), QUrl::fromLocalFile(fresh).toString());
    EXPECT_EQ(readFile(fresh), picture);
    // A camera's picture is the user's own, like the settings (0600, 0700).
    const auto mode = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    EXPECT_EQ(mode(fresh), 0600);
    EXPECT_EQ(mode(cacher.cacheFolder()), 0700);
    EXPECT_FALSE(QFileInfo::exists(older));
    EXPECT_TRUE(QFileInfo::exists(otherCamera));

    // Cached now: shown at once, nothing requested.
    shown.clear();
    cacher.checkImageUrl(url, 7);
    EXPECT_EQ(shown.count(), 1);
    EXPECT_FALSE(cacher.isDownloading());
    EXPECT_EQ(m_server.requestCount("/cam7/new.jpg"), 1);
}

TEST_F(ImageCacherTest, ANewAddressCancelsTheRunningDownload)
{
    ImageCacher cacher;
    QSignalSpy shown(&cacher, &ImageCacher::showImage);
    HttpTestServer::Response slow;
    slow.body = jpeg(100, 50);
    slow.chunkSize = 200;
    slow.chunkIntervalMs = 50;
    m_server.setRoute("/slow.jpg", slow);
    m_server.setBody("/fast.jpg", jpeg(60, 30), "image/jpeg");
    cacher.checkImageUrl(m_server.url("/slow.jpg"), -1);
    cacher.checkImageUrl(m_server.url("/fast.jpg"), -1);
    ASSERT_TRUE(shown.wait(10000));
    QTest::qWait(300);
    ASSERT_EQ(shown.count(), 1);
    EXPECT_EQ(shown.at(0).at(0).toString(),
              QUrl::fromLocalFile(cacher.cacheFilePathFor(-1, m_server.url("/fast.jpg"))).toString());
    EXPECT_FALSE(QFileInfo::exists(cacher.cacheFilePathFor(-1, m_server.url("/slow.jpg"))));
}

TEST_F(ImageCacherTest, RedirectionsAndEncodings)
{
    const QByteArray picture = jpeg(120, 60);
    m_server.setBody("/real.jpg", picture, "image/jpeg");
    m_server.setRedirect("/moved.jpg", m_server.url("/real.jpg"));
    m_server.setRedirect("/local.jpg", "file:///etc/hostname");
    for (int i = 0; i < 12; ++i)
        m_server.setRedirect("/loop" + QByteArray::number(i), m_server.url("/loop" + QString::number(i + 1)));
    HttpTestServer::Response deflated;
    deflated.body = qCompress(picture).mid(4); // a zlib stream
    deflated.headers = {{"Content-Type", "image/jpeg"}, {"Content-Encoding", "deflate"}};
    m_server.setRoute("/deflated.jpg", deflated);
    m_server.setBody("/html.jpg", "<html><body>an error page, not a picture at all</body></html>", "text/html");

    struct Case {
        QByteArray route;
        bool stored;
    };
    const Case cases[] = {
        {"/moved.jpg", true},    // kept under the address first asked for
        {"/deflated.jpg", true}, // decoded before it is kept
        {"/local.jpg", false},   // no redirection to local files
        {"/loop0", false},       // redirections end
        {"/html.jpg", false},    // not a picture
    };
    for (const Case &c : cases) {
        ImageCacher cacher;
        const QString url = m_server.url(c.route);
        cacher.checkImageUrl(url, 3);
        ASSERT_TRUE(waitFor([&] { return !cacher.isDownloading(); }, 10000)) << c.route.constData();
        const QString file = cacher.cacheFilePathFor(3, url);
        EXPECT_EQ(QFileInfo::exists(file), c.stored) << c.route.constData();
        if (c.stored) {
            EXPECT_EQ(readFile(file), picture) << c.route.constData();
        }
    }
    EXPECT_LE(m_server.requestCount("/loop11"), 1);
    EXPECT_EQ(m_server.requestCount("/loop12"), 0);
    for (const HttpTestServer::Request &r : m_server.requests())
        EXPECT_NE(r.headers.value("accept-encoding"), "zip, deflate, sdch, b");
}

TEST_F(ImageCacherTest, AFullDiskKeepsTheOlderThumbnail)
{
    SmallDisk disk(256);
    ASSERT_TRUE(disk.ok());
    useLocations(disk.path());
    ImageCacher cacher;
    const QString older = cacher.cacheFilePathFor(7, "http://old/address.jpg");
    const QByteArray old = jpeg(40, 20);
    ASSERT_TRUE(writeFile(older, old));
    const QByteArray big = jpeg(600, 600, true);
    ASSERT_GT(big.size(), 300 * 1024);
    m_server.setBody("/big.jpg", big, "image/jpeg");
    QSignalSpy shown(&cacher, &ImageCacher::showImage);
    cacher.checkImageUrl(m_server.url("/big.jpg"), 7);
    ASSERT_TRUE(waitFor([&] { return !cacher.isDownloading(); }, 10000));
    EXPECT_EQ(shown.count(), 1); // only the older one
    EXPECT_EQ(readFile(older), old);
    EXPECT_EQ(QDir(cacher.cacheFolder()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(older).fileName()});
}

// As the picture component uses it: a creatable type whose showImage sets
// the source.
TEST_F(ImageCacherTest, WorksAsTheQmlTypeOfThePictureComponent)
{
    qmlRegisterType<ImageCacher>("CppImport", 1, 0, "ImageCacher");
    m_server.setBody("/t.jpg", jpeg(30, 20), "image/jpeg");
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQml 2.15
        import CppImport 1.0
        QtObject {
            property string source: ""
            property int cameraId: 5
            property var imageCacher: ImageCacher { onShowImage: source = url }
            function show(address) { imageCacher.checkImageUrl(address, cameraId) }
        })",
                      QUrl("qrc:/CachedImageTest.qml"));
    std::unique_ptr<QObject> picture(component.create());
    ASSERT_TRUE(picture) << component.errorString().toStdString();
    QMetaObject::invokeMethod(picture.get(), "show", Q_ARG(QVariant, m_server.url("/t.jpg")));
    ASSERT_TRUE(waitFor([&] { return !picture->property("source").toString().isEmpty(); }));
    ImageCacher probe;
    EXPECT_EQ(picture->property("source").toString(),
              QUrl::fromLocalFile(probe.cacheFilePathFor(5, m_server.url("/t.jpg"))).toString());
}

// ---------------------------------------------------------------- WebImageCache

class WebImageCacheTest : public CacheTest {
protected:
    void SetUp() override
    {
        CacheTest::SetUp();
        m_cache = std::make_unique<WebImageCache>();
        m_cache->setCacheDirName("filecache");
    }
    QString file(const QString &route, const QString &suffix = QString()) const
    {
        return WebImageCache::getFileName(QUrl(m_server.url(route)), "filecache") + suffix;
    }
    std::unique_ptr<WebImageCache> m_cache;
};

TEST_F(WebImageCacheTest, NamesByDigestAndExtension)
{
    struct Case {
        QString url, suffix, ending;
    };
    const Case cases[] = {
        {"http://h/v/clip.mp4", "", ".mp4"},
        {"http://h/v/clip.mp4?token=1.jpg", "", ".mp4"},
        {"http://h/v/noext", "", "."},
        {"http://h/v/a.b.png", "_0.5", "_0.5.png"},
        {QString::fromUtf8("http://h/v/\xc3\xa9t\xc3\xa9.jpg"), "", ".jpg"},
    };
    for (const Case &c : cases) {
        const QUrl url(c.url);
        EXPECT_EQ(WebImageCache::getFileName(url, "filecache", c.suffix),
                  cacheDirPath() + "filecache/" + md5(url.toString()) + c.ending)
            << c.url.toStdString();
    }
    // The digest covers all of the UTF-8 text.
    EXPECT_NE(WebImageCache::getFileName(QUrl(cases[4].url), "x"),
              WebImageCache::getFileName(QUrl("http://h/v/ete.jpg"), "x"));
}

// Whatever the address holds, every cache keeps its file inside its own
// folder under a name the file system takes as one name.
TEST_F(WebImageCacheTest, HostileAddressesNameFilesInsideTheCache)
{
    ImageCache images;
    ImageCacher thumbnails;
    const QStringList addresses = {
        "http://h/a/..%2F..%2F..%2Fetc%2Fpasswd.png",
        "http://h/a/x.%2E%2E%2F%2E%2E%2Fevil",
        "http://h/a/x.png%00.sh",
        "http://h/a/x.p%00ng",
        "http://h/a/%2E%2E",
        "http://h/a/x.jpg%5C..%5C..%5Cevil",
        "http://h/../../a.png",
    };
    for (const QString &text : addresses) {
        const QUrl url(text);
        const QList<QPair<QString, QString>> named = {
            {WebImageCache::getFileName(url, "filecache"), cacheDirPath() + "filecache"},
            {WebImageCache::getFileName(url, "filecache", "_0.5"), cacheDirPath() + "filecache"},
            {images.cacheFilePath(url, 0, 2), images.cacheFolder()},
            {thumbnails.cacheFilePathFor(4, text), thumbnails.cacheFolder()},
        };
        for (const auto &n : named) {
            const QFileInfo info(n.first);
            EXPECT_EQ(QDir::cleanPath(info.absolutePath()), QDir::cleanPath(n.second)) << n.first.toStdString();
            EXPECT_FALSE(n.first.contains(QChar(0))) << text.toStdString();
            EXPECT_FALSE(info.fileName().startsWith("..")) << n.first.toStdString();
        }
    }
}

TEST_F(WebImageCacheTest, LookupsDownloadsAndTheWaitingList)
{
    QSignalSpy done(m_cache.get(), &WebImageCache::imageDownloadComplete);
    QSignalSpy all(m_cache.get(), &WebImageCache::allTasksCompleted);
    HttpTestServer::Response paced;
    paced.body = patternBytes(3000);
    paced.chunkSize = 500;
    paced.chunkIntervalMs = 20;
    for (int i = 0; i < 4; ++i)
        m_server.setRoute("/f" + QByteArray::number(i) + ".bin", paced);

    // Missing: the address comes back and one download starts; asked again
    // meanwhile, an equal task waits and fetches the file a second time.
    const QUrl first(m_server.url("/f0.bin"));
    EXPECT_EQ(m_cache->getImagePath(first, false), first.toString());
    EXPECT_EQ(m_cache->getImagePath(first, false), first.toString());
    EXPECT_EQ(m_cache->runningCount(), 1);
    EXPECT_EQ(m_cache->waitingCount(), 1);
    for (int i = 1; i < 4; ++i)
        m_cache->getImagePath(QUrl(m_server.url("/f" + QString::number(i) + ".bin")), false);
    EXPECT_EQ(m_cache->runningCount(), 3);
    EXPECT_EQ(m_cache->waitingCount(), 2);
    ASSERT_TRUE(all.wait(20000));
    EXPECT_EQ(done.count(), 5);
    EXPECT_EQ(m_server.requestCount("/f0.bin"), 2);
    EXPECT_EQ(readFile(file("/f3.bin")), paced.body);

    // Cached: with the default reload the path comes back and the file is
    // fetched again, replacing (not extending) what was there.
    ASSERT_TRUE(writeFile(file("/f1.bin"), "stale contents"));
    done.clear();
    EXPECT_EQ(m_cache->getImagePath(QUrl(m_server.url("/f1.bin"))), file("/f1.bin"));
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(readFile(file("/f1.bin")), paced.body);
    EXPECT_FALSE(QFileInfo::exists(file("/f1.bin", ".part")));
}

TEST_F(WebImageCacheTest, ResumesOnlyWhereThePartFileEnds)
{
    const QByteArray body = patternBytes(50000, 9);
    struct Case {
        const char *name;
        HttpTestServer::Response response;
        bool stored;
    };
    HttpTestServer::Response ranged;
    ranged.body = body;
    ranged.ranges = true;
    ranged.chunkSize = 8000;
    ranged.chunkIntervalMs = 5;
    HttpTestServer::Response ignoresRange; // answers 200 with everything
    ignoresRange.body = body;
    HttpTestServer::Response wrongRange; // 206 from another offset
    wrongRange.status = 206;
    wrongRange.reason = "Partial Content";
    wrongRange.headers = {{"Content-Range", "bytes 0-49999/50000"}};
    wrongRange.body = body;
    // 206 from the right offset whose body does not make the announced file:
    // more than the range, or a range that stops short of the end.
    HttpTestServer::Response overlong = wrongRange;
    overlong.headers = {{"Content-Range", "bytes 1000-49999/50000"}};
    overlong.body = body + body;
    HttpTestServer::Response stopsShort = wrongRange;
    stopsShort.headers = {{"Content-Range", "bytes 1000-1999/50000"}};
    stopsShort.body = body.mid(1000, 1000);
    const Case cases[] = {
        {"ranged", ranged, true},      {"ignores", ignoresRange, true},   {"wrong", wrongRange, false},
        {"overlong", overlong, false}, {"stopsShort", stopsShort, false},
    };
    for (const Case &c : cases) {
        const QByteArray route = QByteArray("/") + c.name + ".bin";
        m_server.setRoute(route, c.response);
        ASSERT_TRUE(writeFile(file(route, ".part"), body.left(1000)));
        QSignalSpy done(m_cache.get(), &WebImageCache::imageDownloadComplete);
        QSignalSpy errors(m_cache.get(), &WebImageCache::imageDownloadError);
        QSignalSpy progress(m_cache.get(), &WebImageCache::urlProgressChanged);
        m_cache->getImagePath(QUrl(m_server.url(route)), false, true);
        ASSERT_TRUE(waitFor([&] { return done.count() + errors.count() > 0; }, 10000)) << c.name;
        QTest::qWait(50);
        EXPECT_EQ(done.count() + errors.count(), 1) << c.name;
        EXPECT_EQ(m_server.requests().last().headers.value("range"), "bytes=1000-") << c.name;
        if (c.stored) {
            EXPECT_EQ(readFile(file(route)), body) << c.name;
        } else {
            EXPECT_FALSE(QFileInfo::exists(file(route))) << c.name;
        }
        EXPECT_FALSE(QFileInfo::exists(file(route, ".part"))) << c.name;
        if (QByteArray(c.name) == "ranged") {
            ASSERT_FALSE(progress.isEmpty());
            EXPECT_EQ(progress.last().at(1).toLongLong(), 50000);
            EXPECT_EQ(progress.last().at(2).toLongLong(), 50000);
            for (const auto &p : progress)
                EXPECT_GT(p.at(1).toLongLong(), 1000);
        }
    }
}

TEST_F(WebImageCacheTest, FailedResumesAreRetriedAFewTimesThenReportedOnce)
{
    m_cache->setRetryPolicy(2, 10);
    HttpTestServer::Response broken;
    broken.status = 500;
    broken.reason = "Internal Server Error";
    broken.body = "<html>broken</html>";
    m_server.setRoute("/broken.bin", broken);
    QSignalSpy errors(m_cache.get(), &WebImageCache::imageDownloadError);
    QSignalSpy all(m_cache.get(), &WebImageCache::allTasksCompleted);
    ASSERT_TRUE(writeFile(file("/broken.bin", ".part"), "first bytes"));
    m_cache->getImagePath(QUrl(m_server.url("/broken.bin")), false, true);
    ASSERT_TRUE(all.wait(10000));
    QTest::qWait(100);
    EXPECT_EQ(m_server.requestCount("/broken.bin"), 3);
    EXPECT_EQ(errors.count(), 1);
    EXPECT_EQ(all.count(), 1);
    // The error page never joins the part file.
    EXPECT_EQ(readFile(file("/broken.bin", ".part")), "first bytes");
}

TEST_F(WebImageCacheTest, APictureIsCheckedAndScaledCopiesAreMade)
{
    const QByteArray picture = jpeg(200, 100);
    m_server.setBody("/pic.jpg", picture, "image/jpeg");
    m_server.setBody("/fake.jpg", "<html>This is not a picture, whatever its name says</html>", "text/html");
    QSignalSpy done(m_cache.get(), &WebImageCache::imageDownloadComplete);
    QSignalSpy errors(m_cache.get(), &WebImageCache::imageDownloadError);
    m_cache->getImagePath(QUrl(m_server.url("/fake.jpg")), false);
    m_cache->getImagePath(QUrl(m_server.url("/pic.jpg")), false);
    ASSERT_TRUE(waitFor([&] { return done.count() + errors.count() == 2; }, 10000));
    EXPECT_EQ(errors.count(), 1);
    EXPECT_FALSE(QFileInfo::exists(file("/fake.jpg")));

    const QUrl url(m_server.url("/pic.jpg"));
    EXPECT_EQ(m_cache->getImagePathScaled(url, 0.5, false), file("/pic.jpg"));
    const QString scaled = WebImageCache::getFileName(url, "filecache", "_0.5");
    ASSERT_TRUE(waitFor([&] { return imageSize(scaled) == QSize(100, 50); }, 10000));
    EXPECT_EQ(m_cache->getImagePathScaled(url, 0.5, false), scaled);
}

TEST_F(WebImageCacheTest, ClearingAndTrimming)
{
    const QUrl a(m_server.url("/a.bin")), b(m_server.url("/b.bin")), c(m_server.url("/c.bin"));
    ASSERT_TRUE(writeFile(file("/a.bin"), QByteArray(100, 'a')));
    ASSERT_TRUE(writeFile(file("/a.bin", ".part"), QByteArray(100, 'p')));
    EXPECT_TRUE(m_cache->clearCachedFile(a, ".part"));
    EXPECT_TRUE(QFileInfo::exists(file("/a.bin")));
    EXPECT_FALSE(QFileInfo::exists(file("/a.bin", ".part")));
    EXPECT_TRUE(m_cache->fileCached(a));
    EXPECT_FALSE(m_cache->fileCached(a, ".part"));

    ASSERT_TRUE(writeFile(file("/b.bin"), QByteArray(100, 'b')));
    ASSERT_TRUE(writeFile(file("/c.bin"), QByteArray(100, 'c')));
    const QDateTime now = QDateTime::currentDateTime();
    const QPair<QString, int> ages[] = {{file("/a.bin"), 30}, {file("/b.bin"), 20}, {file("/c.bin"), 10}};
    for (const auto &age : ages) {
        QFile f(age.first);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(now.addSecs(-age.second), QFileDevice::FileModificationTime));
    }
    EXPECT_EQ(m_cache->cacheSize(), 300);
    m_cache->trimCache(1000);
    EXPECT_EQ(m_cache->cacheSize(), 300);
    m_cache->trimCache(150);
    EXPECT_FALSE(QFileInfo::exists(file("/a.bin")));
    EXPECT_FALSE(QFileInfo::exists(file("/b.bin")));
    EXPECT_TRUE(QFileInfo::exists(file("/c.bin")));

    m_cache->removeFilesExcept({});
    EXPECT_EQ(m_cache->cacheSize(), 0);
    Q_UNUSED(b)
    Q_UNUSED(c)
}

TEST_F(WebImageCacheTest, AFullDiskEndsTheDownloadOnceAndKeepsWhatWasThere)
{
    SmallDisk disk(256);
    ASSERT_TRUE(disk.ok());
    useLocations(disk.path());
    m_cache = std::make_unique<WebImageCache>();
    m_cache->setCacheDirName("filecache");
    ASSERT_TRUE(writeFile(file("/kept.bin"), "saved before"));
    HttpTestServer::Response big;
    big.body = patternBytes(600 * 1024, 5);
    big.ranges = true;
    big.chunkSize = 64 * 1024;
    big.chunkIntervalMs = 5;
    m_server.setRoute("/big.bin", big);
    m_server.setRoute("/whole.bin", big);

    for (bool resume : {true, false}) {
        const QByteArray route = resume ? "/big.bin" : "/whole.bin";
        QSignalSpy done(m_cache.get(), &WebImageCache::imageDownloadComplete);
        QSignalSpy errors(m_cache.get(), &WebImageCache::imageDownloadError);
        m_cache->getImagePath(QUrl(m_server.url(route)), false, resume);
        ASSERT_TRUE(errors.wait(10000)) << resume;
        QTest::qWait(300);
        EXPECT_EQ(errors.count(), 1) << resume;
        EXPECT_EQ(done.count(), 0) << resume;
        EXPECT_FALSE(QFileInfo::exists(file(route))) << resume;
        EXPECT_FALSE(QFileInfo::exists(file(route, ".part"))) << resume;
    }
    EXPECT_EQ(readFile(file("/kept.bin")), "saved before");
    EXPECT_EQ(m_cache->runningCount(), 0);
}

// A picture smaller than the write buffer but larger than the room left:
// the disk fills only at the closing flush, and no cache keeps the picture
// cut short under its name.
TEST_F(CacheTest, APictureCutByTheDisksLastBytesIsNotKept)
{
    QByteArray picture;
    for (int side = 30; picture.size() <= 10 * 1024; side += 4)
        picture = jpeg(side, side, true);
    ASSERT_LT(picture.size(), 16 * 1024) << "under the write buffer";
    // The scaled copy is written at the writer's own quality: its source is
    // chosen by the size of that copy.
    QByteArray source;
    for (int side = 30;; side += 4) {
        source = jpeg(side, side, true);
        QByteArray copy;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "jpg").write(QImage::fromData(source));
        if (copy.size() > 10 * 1024) {
            ASSERT_LT(copy.size(), 16 * 1024) << "under the write buffer";
            break;
        }
    }
    const QString outside = path() + "/whole.jpg";
    ASSERT_TRUE(writeFile(outside, source));
    SmallDisk disk(8);
    ASSERT_TRUE(disk.ok());
    useLocations(disk.path());
    m_server.setBody("/cut.jpg", picture, "image/jpeg");
    const QString url = m_server.url("/cut.jpg");

    ImageCache cache;
    Source preview;
    preview.preview = url;
    QSignalSpy errors(&cache, &ImageCache::imageDownloadError);
    cache.requestImage(&preview);
    ASSERT_TRUE(errors.wait(10000));
    EXPECT_FALSE(QFileInfo::exists(cache.cacheFilePath(QUrl(url), 0, -1)));

    ImageCacher cacher;
    QSignalSpy shown(&cacher, &ImageCacher::showImage);
    cacher.checkImageUrl(url, 7);
    ASSERT_TRUE(waitFor([&] { return !cacher.isDownloading(); }, 10000));
    EXPECT_EQ(shown.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(cacher.cacheFilePathFor(7, url)));

    WebImageCache web;
    web.setCacheDirName("filecache");
    QSignalSpy webErrors(&web, &WebImageCache::imageDownloadError);
    web.getImagePath(QUrl(url), false, false);
    ASSERT_TRUE(webErrors.wait(10000));
    EXPECT_FALSE(web.fileCached(QUrl(url)));
    EXPECT_FALSE(QFileInfo::exists(WebImageCache::getFileName(QUrl(url), "filecache")));

    const QString scaled = disk.path() + "/scaled.jpg";
    EXPECT_FALSE(FileWorker::scaleImageFile(outside, scaled, 1.0f));
    EXPECT_FALSE(QFileInfo::exists(scaled));
}

// ---------------------------------------------------------------- SyncHTTPWorker

// A test server on a thread of its own: the fetch blocks this one.
class ServerThread {
public:
    ServerThread()
    {
        m_thread.start();
        m_anchor.moveToThread(&m_thread);
        run([this] { m_server = new HttpTestServer; });
    }
    ~ServerThread()
    {
        run([this] { delete m_server; });
        m_thread.quit();
        m_thread.wait();
    }
    void run(const std::function<void()> &f) { QMetaObject::invokeMethod(&m_anchor, f, Qt::BlockingQueuedConnection); }
    HttpTestServer *server() { return m_server; }

private:
    QThread m_thread;
    QObject m_anchor;
    HttpTestServer *m_server = nullptr;
};

TEST(SyncHTTPWorkerTest, FetchesFollowsRedirectionsAndKeepsCredentialsAtHome)
{
    ServerThread home, other;
    QString homeUrl, otherUrl;
    const auto challenge = [] {
        HttpTestServer::Response r;
        r.status = 401;
        r.reason = "Unauthorized";
        r.headers = {{"WWW-Authenticate", "Basic realm=\"t\""}};
        r.body = "who are you";
        return r;
    };
    other.run([&] {
        other.server()->setRoute("/private", challenge());
        otherUrl = other.server()->url("/private");
    });
    home.run([&] {
        HttpTestServer *s = home.server();
        s->setBody("/data", "the body");
        s->setRoute("/private", challenge());
        s->setRedirect("/same", s->url("/private"));
        s->setRedirect("/away", otherUrl);
        s->setRedirect("/down", "file:///etc/passwd");
        s->setRoute("/hang", [] {
            HttpTestServer::Response r;
            r.silent = true;
            return r;
        }());
        homeUrl = s->url("");
    });
    auto withCredentials = [](QString url) {
        QUrl u(url);
        u.setUserName("user");
        u.setPassword("p@ss");
        return u;
    };

    SyncHTTPWorker worker;
    EXPECT_EQ(worker.get(QUrl(homeUrl + "/data")), "the body");
    EXPECT_FALSE(worker.lastFetchFailed());

    // A failure keeps the earlier body.
    for (const char *path : {"/same", "/away", "/down"}) {
        EXPECT_EQ(worker.get(withCredentials(homeUrl + path)), "the body") << path;
        EXPECT_TRUE(worker.lastFetchFailed()) << path;
    }
    worker.setTimeoutMs(300);
    EXPECT_EQ(worker.get(QUrl(homeUrl + "/hang")), "the body");
    EXPECT_TRUE(worker.lastFetchFailed());

    bool homeSawCredentials = false, otherSawCredentials = false;
    home.run([&] {
        for (const auto &r : home.server()->requests())
            homeSawCredentials = homeSawCredentials || (r.path == "/private" && r.headers.contains("authorization"));
    });
    other.run([&] {
        for (const auto &r : other.server()->requests())
            otherSawCredentials = otherSawCredentials || r.headers.contains("authorization");
    });
    EXPECT_TRUE(homeSawCredentials);
    EXPECT_FALSE(otherSawCredentials);
}

} // namespace
