// Video and photo uploads through the upload driver against the simulated
// platform over HTTPS on loopback: every byte arrives where the platform
// says, every failure reaches the driver once, and no token, key or folder
// travels where it is not needed.
#include "SignedInPlatform.h"
#include "sharing/Facebook.h"
#include "sharing/UploadVideoManager.h"
#include "sharing/Youtube.h"
#include "support/LogCapture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

using zd::simvideo::SimVideoPlatform;

namespace {

class Uploads : public zdtest::sharing::SignedInPlatform {
protected:
    void SetUp() override
    {
        SignedInPlatform::SetUp();
        if (HasFatalFailure())
            return;
        facebook = std::make_unique<Facebook>();
        youtube = std::make_unique<Youtube>();
        facebook->setConfig(config());
        youtube->setConfig(config());
        driver = std::make_unique<UploadVideoManager>(facebook.get(), youtube.get(), social());
        driver->setConfig(config());
        driver->setPollIntervalMs(50);
        finished = std::make_unique<QSignalSpy>(driver.get(), &UploadVideoManager::uploadFinished);
        failed = std::make_unique<QSignalSpy>(driver.get(), &UploadVideoManager::uploadError);
        progress = std::make_unique<QSignalSpy>(driver.get(), &UploadVideoManager::progressChanged);
        photo = std::make_unique<QSignalSpy>(driver.get(), &UploadVideoManager::photoUploaded);
    }
    void TearDown() override
    {
        driver.reset();
        facebook.reset();
        youtube.reset();
        SignedInPlatform::TearDown();
    }

    // Waits for the end of a video upload, then a while for anything after it.
    bool ended(int ms = 60000)
    {
        const bool done = zdtest::waitFor([&] { return finished->count() + failed->count() > 0; }, ms);
        zdtest::waitFor([] { return false; }, 300);
        return done;
    }
    std::vector<int> progressSeen() const
    {
        std::vector<int> seen;
        for (const auto &args : *progress)
            seen.push_back(args.at(0).toInt());
        return seen;
    }
    // A video-side upload of `file` that is to fail: it ends with
    // `message`, once (a while is waited for a second one), and the side is
    // idle again.
    void expectOneVideoSideFailure(const QString &file, const QString &message)
    {
        failed->clear();
        driver->uploadVideo(file, QStringLiteral("T"), QStringLiteral("D"), false, true);
        ASSERT_TRUE(zdtest::waitFor([&] { return !failed->isEmpty(); }, 30000));
        zdtest::waitFor([] { return false; }, 500);
        ASSERT_EQ(failed->count(), 1);
        EXPECT_EQ(failed->first().at(0).toString(), message);
        EXPECT_EQ(youtube->state(), 0);
    }
    SimVideoPlatform::Video onlyVideo()
    {
        const auto videos = platform().videos();
        return videos.size() == 1 ? videos.front() : SimVideoPlatform::Video();
    }

    std::unique_ptr<Facebook> facebook;
    std::unique_ptr<Youtube> youtube;
    std::unique_ptr<UploadVideoManager> driver;
    std::unique_ptr<QSignalSpy> finished;
    std::unique_ptr<QSignalSpy> failed;
    std::unique_ptr<QSignalSpy> progress;
    std::unique_ptr<QSignalSpy> photo;
};

// The chunked upload: the sizes around one chunk and the 1,200,000-byte file
// in three; each arrives whole, with its texts as typed and a link to it.
// Neither the token nor the file's folder is in any request's address or
// body.
TEST_F(Uploads, FileSharingVideoArrivesByteIdenticalInChunksOfTheUploadSize)
{
    const struct {
        qint64 size;
        int chunks;
    } cases[] = {{524288, 1}, {524289, 2}, {1200000, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        platform().clearRequests();
        finished->clear();
        progress->clear();
        const QString file = randomFile(QStringLiteral("clip-%1.mp4").arg(c.size), c.size);
        LogCapture log;
        driver->uploadVideo(file, QStringLiteral("Sea & sky = 100%"), QStringLiteral("Line one\nline \"two\""), true,
                            false);
        EXPECT_EQ(driver->type(), UploadVideoManager::UPLOAD_TO_FACEBOOK);
        ASSERT_TRUE(ended());
        ASSERT_EQ(finished->count(), 1) << (failed->isEmpty() ? "" : failed->last().at(0).toString().toStdString());
        EXPECT_TRUE(failed->isEmpty());
        const auto videos = platform().videos();
        ASSERT_FALSE(videos.empty());
        const SimVideoPlatform::Video v = videos.back();
        EXPECT_EQ(v.chunks, c.chunks);
        EXPECT_EQ(QByteArray::fromStdString(platform().videoBytes(v)), fileBytes(file));
        EXPECT_EQ(v.title, "Sea & sky = 100%");
        EXPECT_EQ(v.description, "Line one\nline \"two\"");
        EXPECT_EQ(driver->getUrlFacebook(),
                  QStringLiteral("https://web.test/4711/videos/") + QString::fromStdString(v.id));
        EXPECT_EQ(progressSeen().back(), 100);
        const std::string token = social()->facebookAccessToken().toStdString();
        const std::string folder = QFileInfo(file).path().toStdString();
        for (const auto &r : platform().requests()) {
            EXPECT_EQ(r.query.find(token), std::string::npos) << r.path;
            EXPECT_EQ(r.body.find(token), std::string::npos) << r.path;
            EXPECT_EQ(r.body.find(folder), std::string::npos) << r.path;
            EXPECT_EQ(r.authorization, "Bearer " + token) << r.path;
        }
        EXPECT_FALSE(log.containsText(folder.c_str()));
    }
}

// A platform that kept only part of a chunk says where it stands; the rest
// is sent from there, and the file still arrives whole.
TEST_F(Uploads, ResumeAnsweredWithThePlatformsOwnOffsetSendsTheRestFromThere)
{
    SimVideoPlatform::Script script;
    script.resumeKeep = 100000;
    platform().setScript(script);
    const QString file = randomFile(QStringLiteral("clip.mp4"), 1200000);
    driver->uploadVideo(file, QStringLiteral("T"), QStringLiteral("D"), true, false);
    ASSERT_TRUE(ended());
    ASSERT_EQ(finished->count(), 1);
    const SimVideoPlatform::Video v = onlyVideo();
    EXPECT_EQ(v.chunks, 4);
    EXPECT_EQ(QByteArray::fromStdString(platform().videoBytes(v)), fileBytes(file));
    // The second chunk started at the platform's offset, not at ours.
    int transfers = 0;
    for (const auto &r : platform().requests()) {
        if (r.body.find("name=\"upload_phase\"\r\n\r\ntransfer") == std::string::npos)
            continue;
        if (++transfers == 2) {
            EXPECT_NE(r.body.find("name=\"start_offset\"\r\n\r\n100000\r\n"), std::string::npos);
        }
    }
    EXPECT_EQ(transfers, 4);
}

// Each way the chunked upload can fail ends it with its text, once (the
// closing request's failure twice: at once, then with the platform's
// words), a platform that stops answering within the request time-out,
// and nothing is published.
TEST_F(Uploads, FileSharingFailuresReachTheDriverWithTheirText)
{
    const QString file = randomFile(QStringLiteral("clip.mp4"), 600000);
    const struct {
        const char *what;
        bool missingFile;
        SimVideoPlatform::Script script;
        QStringList errors;
    } cases[] = {
        {"unopenable file", true, {}, {QStringLiteral("Cannot open the video file.")}},
        {"no offsets in an answer",
         false,
         [] {
             SimVideoPlatform::Script s;
             s.transferWithoutOffsets = true;
             return s;
         }(),
         {QStringLiteral("The platform did not say where the upload stands.")}},
        {"closing refused",
         false,
         [] {
             SimVideoPlatform::Script s;
             s.finishWithoutSuccess = true;
             return s;
         }(),
         {QString::fromLatin1(Facebook::kCreatePostError),
          QStringLiteral("The video could not be processed. 352 OAuthException")}},
        {"no answer",
         false,
         [] {
             SimVideoPlatform::Script s;
             s.hangUpload = true;
             return s;
         }(),
         {QStringLiteral("The platform stopped answering. Please try again.")}},
    };
    zd::sharing::VideoPlatformConfig bounded = config();
    bounded.requestTimeoutMs = 3000;
    facebook->setConfig(bounded);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        platform().setScript(c.script);
        failed->clear();
        finished->clear();
        driver->uploadVideo(c.missingFile ? path(QStringLiteral("gone.mp4")) : file, QStringLiteral("T"),
                            QStringLiteral("D"), true, false);
        ASSERT_TRUE(zdtest::waitFor([&] { return failed->count() >= c.errors.size(); }, 30000));
        zdtest::waitFor([] { return false; }, 500);
        QStringList seen;
        for (const auto &args : *failed)
            seen << args.at(0).toString();
        EXPECT_EQ(seen, c.errors);
        EXPECT_EQ(finished->count(), 0);
        EXPECT_EQ(facebook->state(), 0);
        // A held request is let go before the next case.
        platform().setScript({});
    }
    EXPECT_TRUE(platform().videos().empty());
}

// The one-request upload: the video part is the file byte for byte, the
// texts arrive exactly as typed (placeholder words, quotes and line breaks
// included), empty ones as the defaults, and the link is the watch page.
TEST_F(Uploads, VideoSideUploadIsByteIdenticalWithItsTextsAsTyped)
{
    const QString file = randomFile(QStringLiteral("clip.mp4"), 1200000);
    const struct {
        QString title, description;
        std::string wantTitle, wantDescription;
    } cases[] = {
        {QStringLiteral("My DESCRIPTION \"x\""), QStringLiteral("a\tb\nTITLE"), "My DESCRIPTION \"x\"", "a\tb\nTITLE"},
        {QString(), QString(), Youtube::kDefaultTitle, Youtube::kDefaultDescription},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wantTitle);
        finished->clear();
        progress->clear();
        driver->uploadVideo(file, c.title, c.description, false, true);
        ASSERT_TRUE(ended());
        ASSERT_EQ(finished->count(), 1) << (failed->isEmpty() ? "" : failed->last().at(0).toString().toStdString());
        const SimVideoPlatform::Video v = platform().videos().back();
        EXPECT_EQ(QByteArray::fromStdString(platform().videoBytes(v)), fileBytes(file));
        EXPECT_EQ(v.title, c.wantTitle);
        EXPECT_EQ(v.description, c.wantDescription);
        EXPECT_EQ(v.privacy, "public");
        EXPECT_EQ(driver->getUrlYoutube(), QString::fromLatin1(kWatch) + QString::fromStdString(v.id));
        for (int p : progressSeen())
            EXPECT_LT(p, 100) << "a video-side 100 is not shown";
    }
    EXPECT_TRUE(failed->isEmpty());
}

// Every failure of the video side, wherever it happens (the token, the
// file, the platform's answer), ends the upload with its message once, and
// the poll stops.
TEST_F(Uploads, VideoSideFailuresEachEndTheUploadOnce)
{
    const QString file = randomFile(QStringLiteral("clip.mp4"), 300000);
    SimVideoPlatform::Script noChannel;
    noChannel.uploadStatus = 401;
    noChannel.uploadMessage = "Unauthorized";
    SimVideoPlatform::Script broken;
    broken.uploadStatus = 500;
    broken.uploadMessage = "Backend Error";
    const struct {
        const char *what;
        SimVideoPlatform::Script script;
        bool missingFile;
        bool signedOut;
        QString message;
    } cases[] = {
        {"no channel", noChannel, false, false,
         QStringLiteral("Error. You should create channel on your youtube account")},
        {"platform error", broken, false, false, QStringLiteral("Unknown error")},
        {"unopenable file", {}, true, false, QStringLiteral("Video file is corrupted.")},
        {"token refused", {}, false, true, QString::fromLatin1(SocialNetworkManager::kAuthorizationError)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        platform().setScript(c.script);
        if (c.signedOut)
            platform().revokeTokens();
        ASSERT_NO_FATAL_FAILURE(
            expectOneVideoSideFailure(c.missingFile ? path(QStringLiteral("gone.mp4")) : file, c.message));
    }
    EXPECT_EQ(finished->count(), 0);
    EXPECT_TRUE(platform().videos().empty());
}

// A token request that never ends, and an upload the platform reads whole
// and never answers, each end the upload with that said once, within their
// bound, instead of a wait at a full bar.
TEST_F(Uploads, VideoSideRequestsThatNeverEndFailWithinTheirBound)
{
    const QString file = randomFile(QStringLiteral("clip.mp4"), 1200000);
    SimVideoPlatform::Script token;
    token.hangToken = true;
    SimVideoPlatform::Script upload;
    upload.hangUpload = true;
    const struct {
        const char *what;
        SimVideoPlatform::Script script;
        int requestMs, uploadIdleMs;
        std::string lastPath;
    } cases[] = {
        {"token never answered", token, 1500, 60000, "/token"},
        {"upload read, never answered", upload, 10000, 1500, "/upload/youtube/v3/videos"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zd::sharing::VideoPlatformConfig bounded = config();
        bounded.requestTimeoutMs = c.requestMs;
        bounded.uploadIdleMs = c.uploadIdleMs;
        youtube->setConfig(bounded);
        platform().setScript(c.script);
        platform().clearRequests();
        ASSERT_NO_FATAL_FAILURE(
            expectOneVideoSideFailure(file, UploadVideoManager::youtubeErrorMessage(Youtube::NoAnswer)));
        ASSERT_FALSE(platform().requests().empty());
        EXPECT_EQ(platform().requests().back().path, c.lastPath);
        // The held request is let go before the next case.
        platform().setScript({});
    }
    EXPECT_EQ(finished->count(), 0);
    EXPECT_TRUE(platform().videos().empty());
}

// The upload's bound is an idle one: an upload the platform reads slowly
// lasts well past it and still arrives whole.
TEST_F(Uploads, SlowUploadOutlastsItsIdleBoundWhileItsBytesMove)
{
    zd::sharing::VideoPlatformConfig bounded = config();
    bounded.uploadIdleMs = 3000;
    youtube->setConfig(bounded);
    SimVideoPlatform::Script slow;
    slow.uploadReadRate = 4 << 20;
    platform().setScript(slow);
    const QString file = randomFile(QStringLiteral("slow.mp4"), 24 << 20);
    QElapsedTimer took;
    took.start();
    driver->uploadVideo(file, QStringLiteral("T"), QStringLiteral("D"), false, true);
    ASSERT_TRUE(ended(120000));
    ASSERT_EQ(finished->count(), 1) << (failed->isEmpty() ? "" : failed->last().at(0).toString().toStdString());
    // The platform's pace makes it last six seconds at least: twice the bound.
    EXPECT_GT(took.elapsed(), 2 * bounded.uploadIdleMs);
    EXPECT_EQ(QByteArray::fromStdString(platform().videoBytes(onlyVideo())), fileBytes(file));
    platform().setScript({});
}

// Both targets: the bar fills its first half with the file-sharing side and
// its second with the video side; one finish, both links.
TEST_F(Uploads, BothTargetsShareOneBarAndFinishOnce)
{
    const QString file = randomFile(QStringLiteral("clip.mp4"), 1200000);
    QSignalSpy types(driver.get(), &UploadVideoManager::typeChanged);
    driver->uploadVideo(file, QStringLiteral("T"), QStringLiteral("D"), true, true);
    ASSERT_TRUE(ended());
    ASSERT_EQ(finished->count(), 1);
    EXPECT_TRUE(failed->isEmpty());
    ASSERT_EQ(platform().videos().size(), 2u);
    for (const auto &v : platform().videos())
        EXPECT_EQ(QByteArray::fromStdString(platform().videoBytes(v)), fileBytes(file)) << v.side;
    EXPECT_FALSE(driver->getUrlFacebook().isEmpty());
    EXPECT_FALSE(driver->getUrlYoutube().isEmpty());
    ASSERT_GE(types.count(), 2);
    EXPECT_EQ(types.at(0).at(0).value<UploadVideoManager::UPLOAD_TYPE>(), UploadVideoManager::UPLOAD_TO_FACEBOOK);
    EXPECT_EQ(types.at(1).at(0).value<UploadVideoManager::UPLOAD_TYPE>(), UploadVideoManager::UPLOAD_TO_YOUTUBE);
    const std::vector<int> seen = progressSeen();
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(*std::max_element(seen.begin(), seen.end()), 100);
    bool secondHalf = false;
    for (int p : seen) {
        if (p > 50)
            secondHalf = true;
        EXPECT_TRUE(!secondHalf || p >= 50) << "the bar went back into the first half";
    }
    EXPECT_LE(seen.front(), 50);
}

// A photo post: its bytes, caption and name (never its folder) arrive, and
// the link is the post's. An answer without a post, a stop and a silent
// platform are failures, each said once.
TEST_F(Uploads, PhotoPostsAndEveryWayOneFails)
{
    const QString file = randomFile(QStringLiteral("shot.JPG"), 70000);
    driver->uploadPhoto(file, QStringLiteral("Caption & more"));
    ASSERT_TRUE(zdtest::waitFor([&] { return !photo->isEmpty(); }, 20000));
    ASSERT_EQ(photo->count(), 1);
    ASSERT_EQ(platform().photos().size(), 1u);
    const SimVideoPlatform::Photo posted = platform().photos().front();
    EXPECT_TRUE(photo->first().at(0).toBool());
    EXPECT_EQ(photo->first().at(1).toString(),
              QStringLiteral("https://web.test/4711/posts/") + QString::fromStdString(posted.id));
    EXPECT_EQ(QByteArray::fromStdString(posted.bytes), fileBytes(file));
    EXPECT_EQ(posted.caption, "Caption & more");
    EXPECT_EQ(posted.fileName, "shot.JPG");
    EXPECT_EQ(posted.contentType, "image/jpg");

    SimVideoPlatform::Script noPost;
    noPost.photoWithoutPostId = true;
    SimVideoPlatform::Script silent;
    silent.hangUpload = true;
    const struct {
        const char *what;
        SimVideoPlatform::Script script;
        bool stop;
        QString file;
        QString data;
    } cases[] = {
        {"no post id", noPost, false, file, QString::fromLatin1(UploadVideoManager::kNoPostError)},
        {"stopped", silent, true, file, QString::fromLatin1(UploadVideoManager::kNetworkError)},
        {"no answer", silent, false, file, QString::fromLatin1(UploadVideoManager::kNetworkError)},
        {"unopenable file", {}, false, path(QStringLiteral("gone.jpg")), QStringLiteral("Cannot open the photo file.")},
    };
    driver->setPhotoTimeoutMs(1500);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        platform().setScript(c.script);
        photo->clear();
        driver->uploadPhoto(c.file, QStringLiteral("x"));
        if (c.stop) {
            ASSERT_TRUE(zdtest::waitFor([&] { return platform().requests().back().path == "/me/photos"; }, 10000));
            driver->stopUploadPhoto();
        }
        ASSERT_TRUE(zdtest::waitFor([&] { return !photo->isEmpty(); }, 20000));
        zdtest::waitFor([] { return false; }, 300);
        ASSERT_EQ(photo->count(), 1);
        EXPECT_FALSE(photo->first().at(0).toBool());
        EXPECT_EQ(photo->first().at(1).toString(), c.data);
        platform().setScript({});
    }
}

} // namespace
