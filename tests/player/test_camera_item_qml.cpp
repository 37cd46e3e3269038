// The camera player item as QML sees it: the meta-object of the player item
// and of the camera player item, member by member in their order (pages and
// the camera item reach members by that order), the properties' access, the
// order of the player item's virtual operations, and what the shorter
// default-argument forms and the property writers do.
#include "PlayerHost.h"
#include "ScriptedPipeline.h"
#include "cloudapi/SettingsManager.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QtMath>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Meta-object tables

enum Kind { Sig, Slot, Meth };
// Stands in for a bare true in the rows of the tables. moc marks a method as cloned when it
// records the shorter form that a default argument allows, so such a row follows the full form.
constexpr bool kCloned = true;

// One row of an expected table, and also the form a real method is turned into by actual(). Both
// sides then pass through the same describe(), so a comparison is between two texts built alike.
// The constructor's defaults describe a public, uncloned method returning void, and a row spells
// out only what departs from that, up to the last argument it needs.
struct Member {
    Member(Kind k, const char *sig, const char *res = "void", bool clone = false,
           QMetaMethod::Access acc = QMetaMethod::Public)
        : kind(k)
        , signature(sig)
        , result(res)
        , cloned(clone)
        , access(acc)
    {}
    Kind kind;
    // A parameter without a recorded name stands as its type alone, as in
    // "onSnapshotCached(Source*)", and parameters are joined by a comma and one space. The text
    // must match describe(const QMetaMethod &) to the character.
    QString signature; // with the parameter names moc records
    QString result;
    bool cloned;
    QMetaMethod::Access access;
};

constexpr QMetaMethod::Access kProtected = QMetaMethod::Protected;
constexpr QMetaMethod::Access kPrivate = QMetaMethod::Private;

// Whatever is neither a signal nor a slot counts as Meth, which for the indexes walked here means
// Q_INVOKABLE functions. The result also serves as an index into the kinds table of describe(), so
// the order of Kind matters.
Kind kindOf(const QMetaMethod &m)
{
    switch (m.methodType()) {
    case QMetaMethod::Signal: return Sig;
    case QMetaMethod::Slot: return Slot;
    default: return Meth;
    }
}

// Builds the signature by hand because QMetaMethod::methodSignature() leaves the parameter names
// out. A method seek with one float called pos gives "seek(float pos)"; renaming the parameter
// therefore changes the text and fails the comparison, which is intended since QML signal handlers
// see those names.
QString describe(const QMetaMethod &m)
{
    QStringList params;
    const QList<QByteArray> types = m.parameterTypes();
    // An unnamed parameter has an empty entry here, and value(i) would also give an empty one past
    // the end of the list, so both cases fall back to the type alone.
    const QList<QByteArray> names = m.parameterNames();
    for (int i = 0; i < types.size(); ++i)
        params << (names.value(i).isEmpty() ? QString(types[i]) : QString(types[i] + ' ' + names[i]));
    return QString(m.name()) + '(' + params.join(", ") + ')';
}

// Writes a whole row as one line, so that a failed comparison shows access, kind, result,
// signature and clone mark together. The row for the short reopen reads "public method void
// reopen() (cloned)".
QString describe(const Member &e)
{
    // Indexed by Kind, so the words must keep the order Sig, Slot, Meth.
    static const char *const kinds[] = {"signal", "slot", "method"};
    // Indexed by QMetaMethod::Access, whose values run Private 0, Protected 1, Public 2. Sorting
    // these words differently would mislabel both sides alike and hide nothing, but the messages
    // would mislead.
    static const char *const access[] = {"private", "protected", "public"};
    return QStringLiteral("%1 %2 %3 %4%5")
        .arg(access[e.access], kinds[e.kind], e.result, e.signature, e.cloned ? " (cloned)" : "");
}

// Turns a method of the running program into a table row. The UTF-8 buffer is a temporary that
// lives until the end of the full expression, long enough for Member to copy it into its QString.
Member actual(const QMetaMethod &m)
{
    return Member(kindOf(m), describe(m).toUtf8().constData(), m.typeName(),
                  (m.attributes() & QMetaMethod::Cloned) != 0, m.access());
}

// Compares the class's own members with `expected`, index by index from the
// class's first own index; what follows them is returned as the class's
// additions.
using Names = std::vector<std::string>;

// The position of a row in the table is its expected own index, so a member put in the middle
// shifts its successors and makes each later row fail where the signatures differ. Failures are
// non-fatal, which lets one run report the whole extent of a shift.
Names compareMembers(const QMetaObject *mo, const std::vector<Member> &expected)
{
    // methodCount() includes the inherited methods and methodOffset() is their number, so the
    // difference is what the class itself declares: 123 for GLItem.
    const int own = mo->methodCount() - mo->methodOffset();
    for (size_t i = 0; i < expected.size(); ++i) {
        const Member &e = expected[i];
        // A class with fewer members than the table has rows must not be asked for a method past
        // its end. The missing rows are reported one by one instead.
        if (int(i) >= own) {
            ADD_FAILURE() << "missing at own index " << i << ": " << describe(e).toStdString();
            continue;
        }
        EXPECT_EQ(describe(actual(mo->method(mo->methodOffset() + int(i)))).toStdString(), describe(e).toStdString())
            << "at own index " << i;
    }
    Names added;
    // Starts at the first index after the table's last row. With 123 rows and 125 own methods it
    // would return the two at own indexes 123 and 124; with fewer methods than rows the loop does
    // not run and the result is empty.
    for (int i = mo->methodOffset() + int(expected.size()); i < mo->methodCount(); ++i)
        added.push_back(describe(actual(mo->method(i))).toStdString());
    return added;
}

// One expected property. The notify text has the same form as a Member's signature, parameter
// names included, because it is compared with describe() of the notify signal.
struct Property {
    const char *name;
    const char *type;
    bool writable;
    const char *notify; // null: none
};

// Compares the class's own properties with `expected`, in their order; the
// names of those after them are returned as the class's additions.
Names compareProperties(const QMetaObject *mo, const std::vector<Property> &expected)
{
    Names added;
    // Own properties only, counted like the own methods in compareMembers(): the inherited ones
    // lie below propertyOffset().
    const int own = mo->propertyCount() - mo->propertyOffset();
    // Does not stop the function, so the loops below are bounded by own as well and a class with
    // too few properties is still compared as far as it goes.
    EXPECT_GE(own, int(expected.size()));
    for (int i = int(expected.size()); i < own; ++i)
        added.push_back(mo->property(mo->propertyOffset() + i).name());
    for (size_t i = 0; i < expected.size() && int(i) < own; ++i) {
        const Property &e = expected[i];
        const QMetaProperty p = mo->property(mo->propertyOffset() + int(i));
        // Adds the property's name to the message of a failed check in this pass of the loop;
        // without it a failed isWritable() would not tell which property it was about.
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(p.name(), e.name);
        EXPECT_STREQ(p.typeName(), e.type);
        EXPECT_TRUE(p.isReadable());
        EXPECT_EQ(p.isWritable(), e.writable);
        // Checked in both directions: a row with a null notify also fails when the property has
        // gained a signal.
        EXPECT_EQ(p.hasNotifySignal(), e.notify != nullptr);
        // Keeps a null pointer out of the string comparison below.
        if (e.notify) {
            EXPECT_EQ(describe(p.notifySignal()).toStdString(), e.notify);
        }
        // These flags are expected to be the same for each row, so they are checked here and have
        // no column in Property. A property declared CONSTANT or FINAL would need one.
        EXPECT_TRUE(p.isScriptable());
        EXPECT_TRUE(p.isStored());
        EXPECT_TRUE(p.isDesignable());
        EXPECT_FALSE(p.isConstant());
        EXPECT_FALSE(p.isFinal());
    }
    return added;
}

// Each row's place is its own index in GLItem. moc numbers signals first, then slots, then
// invokable methods, each group in the order of declaration. A function with default arguments is
// followed at once by its clones, each one parameter shorter: onGyro with six parameters takes one
// index and its forms with five, four and three take the next three. The two hitPause rows are
// separate overloads, so neither is marked cloned.
const std::vector<Member> &playerItemMembers()
{
    static const std::vector<Member> members = {
        // Signals 0 to 29.
        {Sig, "loadingWindowShow(int what)"},
        {Sig, "sliderShow(bool show)"},
        {Sig, "gyroButtonShow(bool show)"},
        {Sig, "orientationChanged(Qt::ScreenOrientation orientation)"},
        {Sig, "bitrateUpdated(int br)"},
        {Sig, "soundEnabledUpdated(bool val)"},
        {Sig, "videoStarted()"},
        {Sig, "videoShow()"},
        {Sig, "onProgress(QDateTime time)"},
        {Sig, "videoFinished()"},
        {Sig, "videoInterrupted()"},
        {Sig, "configUpdatedFromNetwork()"},
        {Sig, "startActiveRotation()"},
        {Sig, "pausedUpdated()"},
        {Sig, "streamEOF()"},
        {Sig, "framesLost()"},
        {Sig, "openInputError()"},
        {Sig, "shotSaved(QString path)"},
        {Sig, "pauseHit(bool bPaused)"},
        {Sig, "seekFinished()"},
        {Sig, "profileDetected()"},
        {Sig, "startClosingVideo()"},
        {Sig, "firstPainted()"},
        {Sig, "renderStepPerformed()"},
        {Sig, "innerPictureRectChanged(QRect rect)"},
        {Sig, "pipActiveChanged(bool pipActive)"},
        {Sig, "pipSwitchedChanged(bool pipSwitched)"},
        {Sig, "streamingChanged(bool isGlStreaming)"},
        {Sig, "glVersionDetected(int version)"},
        {Sig, "appInactive(bool appIsInactive)"},
        // Slots 30 to 50.
        {Slot, "showLoadingWindow(int what)"},
        {Slot, "showSlider(bool show)"},
        {Slot, "showGyroButton(bool show)"},
        {Slot, "onSnapshotCached(Source*)"},
        {Slot, "onMessageLogged(QOpenGLDebugMessage message)"},
        {Slot, "setBitrate(int br)"},
        {Slot, "decoderVideoFinished()"},
        {Slot, "onGyroAbsolute(double yaw, double pitch, double roll)"},
        {Slot, "setNoAudioSync(bool value)"},
        {Slot, "onConfigUpdatedFromNetwork(QByteArray data)", "void", false, kProtected},
        {Slot, "onConfigUpdatedFromNetwork2()", "void", false, kProtected},
        {Slot, "paint()", "void", false, kProtected},
        {Slot, "screenOrientationChanged(Qt::ScreenOrientation orientation)", "void", false, kPrivate},
        {Slot, "handleWindowChanged(QQuickWindow* win)", "void", false, kPrivate},
        {Slot, "sceneGraphStop()", "void", false, kPrivate},
        {Slot, "onScreenChanged()", "void", false, kPrivate},
        {Slot, "handleTimerTimeout()", "void", false, kPrivate},
        {Slot, "stateChanged(Qt::ApplicationState state)", "void", false, kPrivate},
        {Slot, "sync()", "void", false, kPrivate},
        {Slot, "cleanup()", "void", false, kPrivate},
        {Slot, "oculusOrientationUpdated(QQuaternion)", "void", false, kPrivate},
        // Invokable methods 51 to 122.
        {Meth, "play()"},
        {Meth, "reopen(float pos)"},
        {Meth, "reopen()", "void", kCloned},
        {Meth, "onPressed(double mouseX, double mouseY)"},
        {Meth, "setViewport(double x, double y, double width, double height)"},
        {Meth, "mouseAt(double x, double y)"},
        {Meth, "cameraAutoMove(double x, double y)"},
        {Meth, "startRender(bool updateView)"},
        {Meth, "startRender()", "void", kCloned},
        {Meth, "restartRender(bool updateView)"},
        {Meth, "restartRender()", "void", kCloned},
        {Meth, "switchGyro(bool state)"},
        {Meth, "isGyroOff()", "bool"},
        {Meth, "getCurrentVideoTime()", "float"},
        {Meth, "changeSliderValue(double value)"},
        {Meth, "getVideoProgress()", "double"},
        {Meth, "hitPause()"},
        {Meth, "hitPause(bool pauseState)"},
        {Meth, "isPaused()", "bool"},
        {Meth, "onGyro(double x, double y, double z, double x2, double y2, double z2)"},
        {Meth, "onGyro(double x, double y, double z, double x2, double y2)", "void", kCloned},
        {Meth, "onGyro(double x, double y, double z, double x2)", "void", kCloned},
        {Meth, "onGyro(double x, double y, double z)", "void", kCloned},
        {Meth, "stopRender()"},
        {Meth, "setUpVector(int key_index)"},
        {Meth, "getCurrentTime()", "float"},
        {Meth, "getDuration()", "float"},
        {Meth, "mouseMove(double x, double y)"},
        {Meth, "onWheel(QPointF delta, double x, double y, bool zoomToPoint)"},
        {Meth, "onWheel(QPointF delta, double x, double y)", "void", kCloned},
        {Meth, "onRelease(double x, double y)"},
        {Meth, "onPinch(double scale, double x, double y)"},
        {Meth, "pinchStart(double x, double y)"},
        {Meth, "actionTouchesMove(float dx, float dy)"},
        {Meth, "setPhiTheta(double phi, double theta)"},
        {Meth, "onVideoShow(bool show)"},
        {Meth, "cacheSnapshot()"},
        {Meth, "updateQuality(int to)"},
        {Meth, "updateQuality()", "void", kCloned},
        {Meth, "changeQualityTo(int to)"},
        {Meth, "isRenderStopped()", "bool"},
        {Meth, "getVideoType()", "int"},
        {Meth, "switchCorrections()"},
        {Meth, "getFrameRate()", "float"},
        {Meth, "getDrawerFPS()", "float"},
        {Meth, "initialize()"},
        {Meth, "seek(float pos)", "bool"},
        {Meth, "takeShot(bool isScreenshot, QString shot_path, bool isThumbnail)"},
        {Meth, "takeShot(bool isScreenshot, QString shot_path)", "void", kCloned},
        {Meth, "takeShot(bool isScreenshot)", "void", kCloned},
        {Meth, "takeShot()", "void", kCloned},
        {Meth, "VideoStreamsQueueSize()", "double"},
        {Meth, "setDefaultProfile(QString profile)"},
        {Meth, "notifyAboutRenderStep()"},
        {Meth, "setViewportRotation(int value)"},
        {Meth, "getUrlsFromConfig(QString configContent)", "QString"},
        {Meth, "runConfig(QString configContent)"},
        {Meth, "getMaxTextureError()", "bool"},
        {Meth, "setStartRelPos(float newPos)"},
        {Meth, "getStartRelPos()", "float"},
        {Meth, "setGrayscaleRender(bool val)"},
        {Meth, "setUnwarpPreview(bool val, int x, int y, int w, int h, int parentHeight)"},
        {Meth, "setUnwarpPreview(bool val, int x, int y, int w, int h)", "void", kCloned},
        {Meth, "setUnwarpPreview(bool val, int x, int y, int w)", "void", kCloned},
        {Meth, "setUnwarpPreview(bool val, int x, int y)", "void", kCloned},
        {Meth, "setUnwarpPreview(bool val, int x)", "void", kCloned},
        {Meth, "setUnwarpPreview(bool val)", "void", kCloned},
        {Meth, "clickUnwarpPreview(float x_rel, float y_rel)"},
        {Meth, "clickUnwarpPreview(float x_rel)", "void", kCloned},
        {Meth, "updateConfigFromFile(QString filename, QString currentUrl)"},
        {Meth, "updateConfigFromFile(QString filename)", "void", kCloned},
        {Meth, "renderInMyContext()"},
    };
    return members;
}

// Indexes count from the camera item's own first method, so row 0 comes right after the last
// method of GLItem. stopRender() and applyDrawerParameters() are declared invokable again in this
// class and so take indexes of their own here.
const std::vector<Member> &cameraItemMembers()
{
    static const std::vector<Member> members = {
        // Signals 0 to 5.
        {Sig, "soundChanged(bool sound)"},
        {Sig, "stitchQualityChanged(int stitchQuality)"},
        {Sig, "encodingCompited(QString outputUrl)"},
        {Sig, "encodingError(QString message)"},
        {Sig, "recordingError(QString message)"},
        {Sig, "streamPausedChanged(bool streamPaused)"},
        // Slots 6 to 10.
        {Slot, "setSound(bool sound)"},
        {Slot, "setStitchQuality(int stitchQuality)"},
        {Slot, "setStreamPaused(bool streamPaused)"},
        {Slot, "onSkipTimerTriggered()", "void", false, kPrivate},
        {Slot, "onReadData(char* data, int size)", "void", false, kPrivate},
        // Invokable methods 11 to 45.
        {Meth, "stopRender()"},
        {Meth, "applyDrawerParameters(bool updateView, bool updateUp)"},
        {Meth, "applyDrawerParameters(bool updateView)", "void", kCloned},
        {Meth, "setUrl(QString url, bool useOrientation)"},
        {Meth, "setUrl(QString url)", "void", kCloned},
        {Meth, "playDemo(QString url)"},
        {Meth, "prepareConverting(QString url)"},
        {Meth, "rememberCurrentSourceState()"},
        {Meth, "startRecord(QString cameraName)", "bool"},
        {Meth, "stopRecord()"},
        {Meth, "getCurrentRecordTime()", "int"},
        {Meth, "takeSnapshotZD(QString cameraName, bool isJTS)", "bool"},
        {Meth, "takeSnapshotZD(QString cameraName)", "bool", kCloned},
        {Meth, "setOrientation(ZDTypes::ZDOrientation orientation)"},
        {Meth, "clearPathSnapShots()"},
        {Meth, "getCurrentDuration()", "float"},
        {Meth, "setCameraName(QString name, bool isPlayback)"},
        {Meth, "setCameraName(QString name)", "void", kCloned},
        {Meth, "initDestructor()"},
        {Meth, "stopConverting(bool success)"},
        {Meth, "setCurrentUrl(QString url)"},
        {Meth, "hasAudioChannel()", "bool"},
        {Meth, "updateStitchThetaFactor(int drawerIndex, float targetDist)"},
        {Meth,
         "startConvertingVideo(QString inputFile, QString outputFile, bool needRemoveoriginalFile, "
         "bool useAccelerometerData)"},
        {Meth, "startConvertingVideo(QString inputFile, QString outputFile, bool needRemoveoriginalFile)", "void",
         kCloned},
        {Meth, "startConvertingVideo(QString inputFile, QString outputFile)", "void", kCloned},
        {Meth, "write360MetaData(QString inputUrl)", "QString"},
        {Meth, "createScreenShotForFile(QString pathToFile)"},
        {Meth, "connectToLocalHost()"},
        {Meth, "closeServer()"},
        {Meth, "setInternalPort(int port)"},
        {Meth, "startLiveStreamYoutube(QString url, int width, int height)"},
        {Meth, "continueStream()", "bool"},
        {Meth, "setSpeedValue(int speed)"},
        {Meth, "removeFile(QString fileName)", "bool"},
    };
    return members;
}

} // namespace

// host.item() is typed as the base class, but metaObject() is virtual and reports the type the QML
// engine really created for the element.
TEST(CameraItemQml, QmlGLItemIsTheCameraPlayerItem)
{
    zdtest::player::PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    ASSERT_NE(host.cameraItem(), nullptr);
    EXPECT_STREQ(host.item()->metaObject()->className(), "GLItem_ZD");
}

// The table comparison covers order and text. The checks after it pin the total and the borders
// between the groups, so that an edit to the table and the class together cannot quietly move
// them.
TEST(PlayerItemMetaObject, MembersInInterfaceOrder)
{
    const QMetaObject *mo = &GLItem::staticMetaObject;
    EXPECT_STREQ(mo->className(), "GLItem");
    // The count includes inherited entries and the offset is their number, so equality means that
    // GLItem itself declares no class info. The next check says the same of enumerators.
    EXPECT_EQ(mo->classInfoCount(), mo->classInfoOffset());
    EXPECT_EQ(mo->enumeratorCount(), mo->enumeratorOffset());
    // Exactly the interface's 123 members: the camera player item's own
    // indexes start right after them.
    EXPECT_EQ(compareMembers(mo, playerItemMembers()), Names());
    // 30 signals, 21 slots and 72 invokable methods make 123. A further member fails here even
    // when it stands last, because it would push up the indexes of the derived class.
    EXPECT_EQ(mo->methodCount() - mo->methodOffset(), 123);
    // indexOfMethod() wants the normalized signature, with types and no parameter names, and
    // returns an index counted from the root class, hence the subtraction. It gives -1 for an
    // unknown signature.
    EXPECT_EQ(mo->indexOfMethod("showLoadingWindow(int)") - mo->methodOffset(), 30);
    EXPECT_EQ(mo->indexOfMethod("play()") - mo->methodOffset(), 51);
    EXPECT_EQ(mo->indexOfMethod("renderInMyContext()") - mo->methodOffset(), 122);
}

// The item's news stand beside it; the camera player item's carry its own
// too.
TEST(PlayerItemMetaObject, NewsBesideTheItem)
{
    // Despite its name it lists whatever the class declares, without filtering by kind, so a slot
    // or invokable added to a news class changes the list too.
    const auto signalsOf = [](const QMetaObject *mo) {
        Names names;
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
            names.push_back(describe(mo->method(i)).toStdString());
        return names;
    };
    EXPECT_EQ(signalsOf(&GLItemNews::staticMetaObject),
              Names({"eventPosted(int type, int value)", "shotFinished(QString path, bool ok)", "passAsked()"}));
    EXPECT_EQ(signalsOf(&CameraItemNews::staticMetaObject),
              Names({"recordingSaved(QString path)", "snapshotSaved(QString path)"}));
    zdtest::player::PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    // Read through the property, as a page would do it. The object must be the very one the C++
    // accessor returns, and its class name shows that the camera item supplies its own news object
    // in place of the base one.
    const QVariant news = host.item()->property("news");
    ASSERT_TRUE(news.canConvert<QObject *>());
    EXPECT_EQ(news.value<QObject *>(), host.cameraItem()->news());
    EXPECT_STREQ(news.value<QObject *>()->metaObject()->className(), "CameraItemNews");
}

// The nine rows fix the first nine property indexes. What follows them is compared as well, so a
// new property has to be entered in the list of additions below, after "news".
TEST(PlayerItemMetaObject, Properties)
{
    const Names added =
        compareProperties(&GLItem::staticMetaObject,
                          {
                              {"m_paused", "bool", false, "pausedUpdated()"},
                              {"bitrate", "int", true, "bitrateUpdated(int br)"},
                              {"initialized", "int", true, nullptr},
                              {"autoReconnect", "bool", true, nullptr},
                              {"soundEnabled", "bool", true, "soundEnabledUpdated(bool val)"},
                              {"isSeeking", "bool", true, nullptr},
                              {"innerPictureRect", "QRect", false, "innerPictureRectChanged(QRect rect)"},
                              {"pipActive", "bool", false, "pipActiveChanged(bool pipActive)"},
                              {"pipSwitched", "bool", false, "pipSwitchedChanged(bool pipSwitched)"},
                          });
    EXPECT_EQ(added, Names({"news"}));
}

// Unlike the player item, this class may grow at its end: additional methods are printed and do
// not fail the test. Its properties have no such freedom, since the list of additions must be
// empty.
TEST(CameraItemMetaObject, MembersAfterThePlayerItems)
{
    const QMetaObject *mo = &GLItem_ZD::staticMetaObject;
    EXPECT_STREQ(mo->className(), "GLItem_ZD");
    // GLItem has to be the direct base. A class in between with methods of its own would move the
    // camera item's indexes.
    EXPECT_EQ(mo->superClass(), &GLItem::staticMetaObject);
    // Counted from the player item's first own index, as its table counts.
    EXPECT_EQ(mo->methodOffset() - GLItem::staticMetaObject.methodOffset(), 123);
    // Later additions may follow; none may come between.
    for (const std::string &name : compareMembers(mo, cameraItemMembers()))
        std::cout << "camera item addition: " << name << std::endl;
    const Names added = compareProperties(mo,
                                          {
                                              {"sound", "bool", true, "soundChanged(bool sound)"},
                                              {"stitchQuality", "int", true, "stitchQualityChanged(int stitchQuality)"},
                                              {"streamPaused", "bool", true, "streamPausedChanged(bool streamPaused)"},
                                          });
    EXPECT_EQ(added, Names());
}

// ---------------------------------------------------------------------------
// Virtual operations

namespace {

// The entry of a virtual member function in its class's table of virtual
// functions, read from a pointer to it (Itanium C++ ABI: the pointer holds
// 1 + the entry's byte offset); -1 for a function that is not virtual.
template<typename F> long vtableEntry(F function)
{
    // The pair is the function word and the adjustment to this. On an ABI with a pointer of
    // another size the build stops here, before the words could be misread.
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t), "an Itanium pointer to member function");
    std::ptrdiff_t words[2];
    // The language offers no cast from a pointer to member to an integer, so the bytes are copied
    // out.
    std::memcpy(words, &function, sizeof words);
    // A set low bit marks a virtual function; the address of an ordinary one is even. With 8-byte
    // pointers a first word of 481 gives (481 - 1) / 8 = entry 60.
    return (words[0] & 1) ? long((words[0] - 1) / std::ptrdiff_t(sizeof(void *))) : -1;
}

// The first entry a class derived from QQuickItem adds.
struct QuickItemExtension : QQuickItem {
    // A new virtual function is appended after the inherited ones, so the entry of this one is the
    // number of entries QQuickItem already has. It must not share name and parameters with a
    // virtual of QQuickItem, or it would override that entry and report its place instead.
    virtual void added() {}
};

// The player item's virtual operations in their specified order; the
// protected ones are reached from a subclass.
struct PlayerItemVirtuals : GLItem {
    // Lists the operations in the order their entries must have; adding or moving one means
    // changing this list. The protected ones have to be named through this subclass to satisfy C++
    // access rules. Since the subclass overrides nothing, they still denote GLItem's functions and
    // entries. No object is created.
    static std::vector<std::pair<const char *, long>> inOrder()
    {
        return {
            {"play", vtableEntry(&GLItem::play)},
            {"reopen", vtableEntry(&GLItem::reopen)},
            {"onPressed", vtableEntry(&GLItem::onPressed)},
            {"setViewport", vtableEntry(&GLItem::setViewport)},
            {"mouseAt", vtableEntry(&GLItem::mouseAt)},
            {"cameraAutoMove", vtableEntry(&GLItem::cameraAutoMove)},
            {"applyDrawerParameters", vtableEntry(&GLItem::applyDrawerParameters)},
            {"stopRender", vtableEntry(&GLItem::stopRender)},
            {"mouseMove", vtableEntry(&GLItem::mouseMove)},
            {"actionTouchesMove", vtableEntry(&GLItem::actionTouchesMove)},
            {"takeSourceSnapshot", vtableEntry(&GLItem::takeSourceSnapshot)},
            {"memoryInputs", vtableEntry(&GLItem::memoryInputs)},
            {"onDrawerProfileApplied", vtableEntry(&GLItem::onDrawerProfileApplied)},
            {"onSnapshotCached", vtableEntry(&GLItem::onSnapshotCached)},
            {"onConfigUpdatedFromNetwork", vtableEntry(&PlayerItemVirtuals::onConfigUpdatedFromNetwork)},
            {"onConfigUpdatedFromNetwork2", vtableEntry(&PlayerItemVirtuals::onConfigUpdatedFromNetwork2)},
            {"paint", vtableEntry(&PlayerItemVirtuals::paint)},
            {"renderFrame", vtableEntry(&GLItem::renderFrame)},
            {"onSourceSelected", vtableEntry(&GLItem::onSourceSelected)},
            {"setDrawerZoom", vtableEntry(&GLItem::setDrawerZoom)},
            {"frameSkipped", vtableEntry(&GLItem::frameSkipped)},
            {"setFrameSkipping", vtableEntry(&GLItem::setFrameSkipping)},
            {"drawerFrameInfo", vtableEntry(&GLItem::drawerFrameInfo)},
            {"encodeVideoPacket", vtableEntry(&GLItem::encodeVideoPacket)},
            {"startViewRecording", vtableEntry(&GLItem::startViewRecording)},
            {"stopViewRecording", vtableEntry(&GLItem::stopViewRecording)},
            {"write360Metadata", vtableEntry(&GLItem::write360Metadata)},
        };
    }
};

} // namespace

// The item's own virtual operations come right after QQuickItem's, in the
// specified order with none of its later ones among them.
TEST(PlayerItemVirtuals, InTheirFixedOrder)
{
#if !defined(__x86_64__) && !defined(__i386__)
    // GTEST_SKIP() returns from the test, so nothing below runs elsewhere. On ARM, for example,
    // the virtual mark sits in the second word and vtableEntry() would misread the first.
    GTEST_SKIP() << "reads pointers to members as the Itanium ABI lays them out on x86";
#endif
    const long first = vtableEntry(&QuickItemExtension::added);
    // Stops on -1, which would mean the probe was not taken as virtual, and on 0, which would
    // leave no room for QQuickItem's own entries.
    ASSERT_GT(first, 0);
    // Both sides are gathered into one text each, so a failure shows the whole order at once and a
    // moved operation is easy to spot among its neighbours.
    std::string expected, actual;
    long entry = first;
    for (const auto &[name, index] : PlayerItemVirtuals::inOrder()) {
        // Expected entries are consecutive: if first were 60, the texts would begin "60 play" and
        // "61 reopen". An operation inserted between two listed ones leaves a gap in the actual
        // numbers, and one that is no longer virtual shows as -1.
        expected += std::to_string(entry++) + " " + name + "\n";
        actual += std::to_string(index) + " " + name + "\n";
    }
    EXPECT_EQ(actual, expected);
}

// The hook told of a newly selected source gets a copy of its own.
TEST(PlayerItemVirtuals, SourceSelectedTakesACopy)
{
    // The exact type is compared, so a parameter of type const Source & would fail. The extra
    // parentheses keep the preprocessor from splitting the template arguments at their comma.
    EXPECT_TRUE((std::is_same_v<decltype(&GLItem::onSourceSelected), void (GLItem::*)(Source)>));
}

// ---------------------------------------------------------------------------
// Behaviour through the meta-object

namespace {

// An item without a window (its drawer's requests run at once) in a parent
// of 800 x 600.
class PlayerItemInterface : public ::testing::Test {
protected:
    // Item, parent and viewport share one size, which puts the centre at (400, 300). The pointer
    // positions in the tests below are chosen relative to it.
    void SetUp() override
    {
        parent.setSize(QSizeF(800, 600));
        item = std::make_unique<GLItem>(&parent);
        item->setSize(QSizeF(800, 600));
        drawer = item->drawer();
        item->setViewport(0, 0, 800, 600);
    }
    // Phi as x and theta as y, so that a view can be kept and compared as one value. QPointF
    // compares with a small tolerance, which suits angles that have merely been read back.
    QPointF angles() const
    {
        float p, t;
        drawer->viewAngles(p, t);
        return QPointF(p, t);
    }

    // Declared before item and therefore destroyed after it. The unique_ptr deletes the item
    // first, and the parent then has no child left to delete a second time.
    QQuickItem parent;
    std::unique_ptr<GLItem> item;
    // Borrowed from the item and valid only as long as the item lives.
    GLDrawer *drawer = nullptr;
};

} // namespace

// The property is an int but works as a flag: writing 5 reads back as 1. setProperty() returns
// false when there is no such writable property, so the asserts also cover the writer's existence.
TEST_F(PlayerItemInterface, InitializedReadsZeroOrOne)
{
    EXPECT_EQ(item->property("initialized"), QVariant(0));
    item->initialize();
    EXPECT_EQ(item->property("initialized"), QVariant(1));
    ASSERT_TRUE(item->setProperty("initialized", 0));
    EXPECT_EQ(item->property("initialized"), QVariant(0));
    ASSERT_TRUE(item->setProperty("initialized", 5));
    EXPECT_EQ(item->property("initialized"), QVariant(1));
}

TEST_F(PlayerItemInterface, PropertyWritersAndFixedProperties)
{
    // An unchanged isSeeking asks the drawer for no pass.
    drawer->synchronize();
    // Sets the starting point: after synchronize() no pass is due at once. Without this check the
    // one after the unchanged write could pass or fail for reasons of its own.
    ASSERT_GT(drawer->nextPassDue(), 0);
    ASSERT_TRUE(item->setProperty("isSeeking", false));
    EXPECT_GT(drawer->nextPassDue(), 0);
    ASSERT_TRUE(item->setProperty("isSeeking", true));
    EXPECT_TRUE(item->seeking());
    // 0 means a pass is due now. The change from false to true asks for it, while the write of the
    // same value above did not.
    EXPECT_EQ(drawer->nextPassDue(), 0);

    // The same bitrate again is still announced.
    QSignalSpy bitrate(item.get(), &GLItem::bitrateUpdated);
    ASSERT_TRUE(item->setProperty("bitrate", 800));
    ASSERT_TRUE(item->setProperty("bitrate", 800));
    // Has to stop the test on a mismatch, because at(1) below needs a second entry.
    ASSERT_EQ(bitrate.size(), 2);
    EXPECT_EQ(bitrate.at(1).at(0).toInt(), 800);

    const QRect inner = item->property("innerPictureRect").toRect();
    EXPECT_TRUE(inner.isNull());
    // isNull() is true for a rectangle without width and height wherever it stands. This also
    // fixes the place: left 0 and right -1 give the width -1 - 0 + 1 = 0, the value of a default
    // QRect.
    EXPECT_EQ(inner, QRect(QPoint(0, 0), QPoint(-1, -1)));
    EXPECT_EQ(item->property("pipActive"), QVariant(false));
    EXPECT_EQ(item->property("pipSwitched"), QVariant(false));
    // The property has no writer, so setProperty() refuses the value.
    EXPECT_FALSE(item->setProperty("pipActive", true));
    EXPECT_EQ(item->property("autoReconnect"), QVariant(true));
}

TEST_F(PlayerItemInterface, ShorterFormsUseTheirDefaults)
{
    // reopen() opens the first source from its start, as reopen(0).
    zdtest::player::loadSingleSphereSource("clip.mp4");
    // Opens at 2.5 first, so that the 0 found afterwards must come from the short form and cannot
    // be a value that was there from the beginning.
    item->reopen(2.5f);
    EXPECT_FLOAT_EQ(GLDrawerTestAccess::startTime(drawer), 2.5f);
    // Invoked by name without arguments, which selects the cloned entry of the meta-object, the
    // same one QML uses.
    ASSERT_TRUE(QMetaObject::invokeMethod(item.get(), "reopen"));
    EXPECT_FLOAT_EQ(GLDrawerTestAccess::startTime(drawer), 0.0f);
    EXPECT_FALSE(item->isRenderStopped());

    // onWheel with three arguments zooms about the centre, never to the
    // pointer; with zoomToPoint the view turns towards it.
    drawer->setPhiTheta(1.0f, 1.4f);
    // The pointer in the next call, (650, 150), lies well off the centre (400, 300). Had the short
    // form zoomed to the pointer, these angles would have changed.
    const QPointF before = angles();
    ASSERT_TRUE(QMetaObject::invokeMethod(item.get(), "onWheel", Q_ARG(QPointF, QPointF(0, 120)), Q_ARG(double, 650),
                                          Q_ARG(double, 150)));
    // One wheel step of 120 multiplies the zoom by 1.12, here from 1.
    EXPECT_NEAR(drawer->zoom(), 1.12f, 1e-5);
    EXPECT_EQ(angles(), before);
    // The counterpart with the same delta and position: only the last argument differs, so the
    // turn of the view is its effect.
    item->onWheel(QPointF(0, 120), 650, 150, true);
    EXPECT_NE(angles(), before);

    // clickUnwarpPreview(x) is clickUnwarpPreview(x, 0.5): a quarter to the
    // right of the middle turns phi by a quarter turn.
    drawer->setPhiTheta(1.0f, 1.4f);
    // The full width of the preview stands for a whole turn. 0.75 is 0.25 to the right of the
    // middle, and 0.25 * 2 * pi is pi / 2.
    ASSERT_TRUE(QMetaObject::invokeMethod(item.get(), "clickUnwarpPreview", Q_ARG(float, 0.75f)));
    const QPointF once = angles();
    // Clicks the same place again from the view already turned. The click is relative to the
    // current view, so the long form must add another quarter turn.
    item->clickUnwarpPreview(0.75f, 0.5f);
    const QPointF twice = angles();
    // remainder() brings the difference into the range from -pi to pi, so the check does not
    // depend on where phi wraps. From 2.571 the second click leads to 4.142 or, wrapped, -2.142;
    // the plain difference of the latter, -4.713, becomes 1.570 after adding a whole turn.
    EXPECT_NEAR(std::remainder(once.x() - 1.0, 2 * M_PI), M_PI / 2, 1e-4);
    EXPECT_NEAR(std::remainder(twice.x() - once.x(), 2 * M_PI), M_PI / 2, 1e-4);
    EXPECT_NEAR(once.y(), twice.y(), 1e-6);
}

TEST_F(PlayerItemInterface, FirstScreenTurningReachesThePage)
{
    // value(0) yields a null pointer for an empty list, which the assert below catches; indexing
    // would not be allowed there.
    QScreen *first = QGuiApplication::screens().value(0);
    ASSERT_NE(first, nullptr);
    QVector<Qt::ScreenOrientation> turned;
    QObject::connect(item.get(), &GLItem::orientationChanged, item.get(),
                     [&](Qt::ScreenOrientation o) { turned.append(o); });
    // The screen's own signal is emitted by hand, so no display has to be turned. Emitter and item
    // are on one thread and the call is direct, so the result can be checked on the next line.
    emit first->orientationChanged(Qt::InvertedLandscapeOrientation);
    EXPECT_EQ(turned, QVector<Qt::ScreenOrientation>{Qt::InvertedLandscapeOrientation});
    // The kept slots do nothing.
    for (const char *slot : {"sync", "cleanup"})
        EXPECT_TRUE(QMetaObject::invokeMethod(item.get(), slot)) << slot;
    // invokeMethod() works by name and ignores C++ access, which is how these private slots can be
    // called at all. A false result means that the name or the argument types no longer match.
    EXPECT_TRUE(
        QMetaObject::invokeMethod(item.get(), "stateChanged", Q_ARG(Qt::ApplicationState, Qt::ApplicationActive)));
}

TEST(CameraItemInterface, SoundIsAnnouncedOnlyWhenItChanges)
{
    GLItem_ZD item;
    QSignalSpy sound(&item, &GLItem_ZD::soundChanged);
    // The rest relies on sound being off at first: the first write then repeats the current value
    // and the second changes it.
    ASSERT_FALSE(item.property("sound").toBool());
    ASSERT_TRUE(item.setProperty("sound", false));
    EXPECT_EQ(sound.size(), 0) << "the current value again: nothing";
    ASSERT_TRUE(item.setProperty("sound", true));
    // One announcement for two writes, the first of which changed nothing. The assert also guards
    // the at(0) below.
    ASSERT_EQ(sound.size(), 1);
    EXPECT_TRUE(sound.at(0).at(0).toBool());
    EXPECT_TRUE(item.soundOn());
    EXPECT_TRUE(item.property("soundEnabled").toBool()) << "one value under both names";
    ASSERT_TRUE(item.setProperty("sound", true));
    EXPECT_EQ(sound.size(), 1);
}

TEST(CameraItemInterface, StreamPausedIsAlwaysAnnounced)
{
    GLItem_ZD item;
    QSignalSpy paused(&item, &GLItem_ZD::streamPausedChanged);
    // The second value repeats the first, and it must be announced as well, so three writes give
    // three signals. This differs from sound, where a repeated value stays silent.
    for (bool value : {true, true, false})
        ASSERT_TRUE(item.setProperty("streamPaused", value));
    ASSERT_EQ(paused.size(), 3);
    EXPECT_TRUE(paused.at(1).at(0).toBool());
    EXPECT_FALSE(item.property("streamPaused").toBool());
}

// QML reaches the shorter forms and the properties of the registered type.
TEST(CameraItemQml, QmlCallsShorterForms)
{
    // The page calls the short forms from a QML function, so the overloads are chosen by the QML
    // engine and not by C++. Changing state inside it fires onStateChanged once, which the last
    // check counts.
    zdtest::player::PlayerHost host("import QtQuick 2.15\nimport ZuvevoruZida 1.0\n"
                                    "GLItem {\n"
                                    "    anchors.fill: parent\n"
                                    "    property int stateChanges: 0\n"
                                    "    states: State { name: \"moved\" }\n"
                                    "    onStateChanged: stateChanges++\n"
                                    "    function exercise() {\n"
                                    "        state = \"moved\";\n"
                                    "        restartRender();\n"
                                    "        clickUnwarpPreview(0.75);\n"
                                    "        onWheel(Qt.point(0, 120), 600, 350);\n"
                                    "        return initialized;\n"
                                    "    }\n"
                                    "}\n",
                                    true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    ASSERT_TRUE(host.settle());
    GLItem *item = host.item();
    // Angles and zoom are taken before the calls, because the checks compare against them and do
    // not assume particular starting values.
    float phi0, theta0;
    host.drawer()->viewAngles(phi0, theta0);
    const float zoom0 = host.drawer()->zoom();
    // Rendering has to be stopped at first, or the check after exercise() would not show that
    // restartRender() did something.
    ASSERT_TRUE(item->isRenderStopped());

    QVariant initialized;
    // A QML function without type annotations is exposed with QVariant as its return type, so the
    // return argument must be a QVariant too.
    ASSERT_TRUE(QMetaObject::invokeMethod(item, "exercise", Q_RETURN_ARG(QVariant, initialized)));
    EXPECT_TRUE(initialized.isValid());
    EXPECT_FALSE(item->isRenderStopped());
    // Lets the requests made by exercise() reach the drawer before the view is read again.
    ASSERT_TRUE(host.settle());
    float phi1, theta1;
    host.drawer()->viewAngles(phi1, theta1);
    // A quarter turn from clickUnwarpPreview(0.75) and nothing more: the short onWheel leaves the
    // direction of view alone.
    EXPECT_NEAR(std::remainder(double(phi1) - double(phi0), 2 * M_PI), M_PI / 2, 1e-4);
    // The zoom stops at 2. From 1 a step gives 1.12, but from 1.9 it would give 2.128 and is held
    // at 2.
    EXPECT_NEAR(host.drawer()->zoom(), std::min(2.0f, zoom0 * 1.12f), 1e-4);
    // The item's application-state slot leaves the item's own state signal
    // to QML.
    EXPECT_EQ(item->property("stateChanges"), QVariant(1));
}

// setCameraName(name) is setCameraName(name, false): a camera named after a
// played recording has its view stored again when rendering stops.
TEST(CameraItemQml, ShortSetCameraNameClearsThePlaybackMark)
{
    zdtest::player::PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    // The store outlives the test (both render loops' runs share it).
    SourceState before;
    // Stores a scale other than the one expected at the end. A 1.3 left over from an earlier run
    // can then not make the last check pass.
    before.name = QStringLiteral("porch");
    before.scale = 0.9f;
    SettingsManager::instance()->saveSourceState(before);
    // Sets the playback mark that the short form in the next statement has to clear. If it stayed
    // set, stopRender() would not store the view and the scale would remain 0.9.
    item->setCameraName(QStringLiteral("rec/porch_2026.mp4"), true);
    ASSERT_TRUE(QMetaObject::invokeMethod(item, "setCameraName", Q_ARG(QString, QStringLiteral("cams/porch"))));

    // Counted before the source is opened, so that the wait below is for a new showing and not
    // satisfied by an earlier one.
    const int shown = host.videoShows;
    item->setUrl(zdtest::mediaPath(QStringLiteral("equirect.mp4")));
    item->restartRender();
    item->onVideoShow(true);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.videoShows > shown; }, 15000) && host.waitFrames(3, 10000));
    // The page's restore: only a view the user saw is stored.
    item->applyDrawerParameters(true, true);
    // Set after the restore above, which could otherwise put the stored 0.9 back over it. settle()
    // then lets the drawer take the value before stopRender() stores the view.
    host.drawer()->setZoom(1.3f);
    ASSERT_TRUE(host.settle());
    item->stopRender();
    // Read back under "porch", the last part of the name "cams/porch".
    EXPECT_FLOAT_EQ(SettingsManager::instance()->getSourceState(QStringLiteral("porch")).scale, 1.3f);
}

// Qt calls these hooks for every QObject made and ended in the process.
extern Q_CORE_EXPORT quintptr qtHookData[];

namespace {

// The QObjects one thread makes while it is watched that have not ended yet.
class ObjectsMadeOnAThread {
public:
    // The order matters: added() and removed() read s_watch without testing it, so it is set
    // before they are installed. The earlier hooks are saved first, to be called onward and put
    // back later.
    ObjectsMadeOnAThread()
    {
        s_watch = this;
        m_add = qtHookData[kAddObject];
        m_remove = qtHookData[kRemoveObject];
        qtHookData[kAddObject] = reinterpret_cast<quintptr>(&added);
        qtHookData[kRemoveObject] = reinterpret_cast<quintptr>(&removed);
    }
    // The reverse of the constructor: the hooks are put back before s_watch is cleared, so that a
    // newly made QObject does not lead to a null watcher.
    ~ObjectsMadeOnAThread()
    {
        qtHookData[kAddObject] = m_add;
        qtHookData[kRemoveObject] = m_remove;
        s_watch = nullptr;
    }
    // Called on the thread to watch.
    void watchThisThread()
    {
        // Until this is called m_thread is a default id, which belongs to no running thread, so
        // objects made by others in the meantime are not recorded.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_thread = std::this_thread::get_id();
    }
    size_t alive()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alive.size();
    }

private:
    // Places of the two hooks in qtHookData. They belong to Qt's internal layout, so they have to
    // be checked when the Qt version changes.
    static constexpr int kAddObject = 3;
    static constexpr int kRemoveObject = 4;
    using Hook = void (*)(QObject *);

    // Qt calls this as a plain function from the QObject constructor, on the thread that makes the
    // object. It has no this pointer, so the watcher is found through s_watch.
    static void added(QObject *o)
    {
        ObjectsMadeOnAThread *w = s_watch;
        {
            // The inner block ends the lock before the earlier hook is called. That hook runs code
            // outside this class, and std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(w->m_mutex);
            if (std::this_thread::get_id() == w->m_thread)
                w->m_alive.insert(o);
        }
        if (w->m_add)
            reinterpret_cast<Hook>(w->m_add)(o);
    }
    static void removed(QObject *o)
    {
        ObjectsMadeOnAThread *w = s_watch;
        {
            std::lock_guard<std::mutex> lock(w->m_mutex);
            // No test of the thread here, because an object made on the watched thread may end on
            // another one. Erasing an address that was never recorded does nothing.
            w->m_alive.erase(o);
        }
        if (w->m_remove)
            reinterpret_cast<Hook>(w->m_remove)(o);
    }

    // A single pointer for the process, so one watcher at a time can exist.
    static inline ObjectsMadeOnAThread *s_watch = nullptr;
    // 0 means that no hook was installed before, in which case nothing is called onward.
    quintptr m_add = 0;
    quintptr m_remove = 0;
    std::mutex m_mutex;
    std::thread::id m_thread;
    std::set<QObject *> m_alive;
};

} // namespace

// A report the render side makes reaches the page's handler on the item's
// thread, and one still on its way when the item goes leaves nothing behind
// (a signal emitted on another thread went through a relay object of the
// QML engine that was never freed when its item went first).
TEST(CameraItemQml, AReportFromTheRenderSideLeavesNothingBehind)
{
    // Runs the same report in both orders: first with the item still there when the events are
    // delivered, then with the item deleted beforehand. Each pass has a host and a watcher of its
    // own.
    for (const bool itemGoesFirst : {false, true}) {
        // shown starts at -1 and changes only in the handler, so reading 3 proves that the handler
        // ran and received the argument.
        zdtest::player::PlayerHost host("import QtQuick 2.15\nimport ZuvevoruZida 1.0\n"
                                        "GLItem {\n"
                                        "    anchors.fill: parent\n"
                                        "    property int shown: -1\n"
                                        "    onLoadingWindowShow: shown = what\n"
                                        "}\n");
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        ASSERT_TRUE(host.settle());
        // Becomes null by itself when the item is deleted, so it cannot dangle in the pass where
        // the item goes first.
        QPointer<GLItem> item = host.item();
        ObjectsMadeOnAThread watch;
        std::thread renderSide([&] {
            // Comes before the report, so that QObjects made on this thread in the course of it
            // are recorded.
            watch.watchThisThread();
            item->report(&GLItem::loadingWindowShow, 3);
        });
        // After the join the report has been made but this thread has not yet processed its
        // events. Deleting the item at this point therefore catches the report while it is still
        // on its way.
        renderSide.join();
        if (itemGoesFirst)
            delete item.data();
        QCoreApplication::sendPostedEvents();
        // A plain sendPostedEvents() can leave deferred deletions waiting when no event loop is
        // running. Asking for that event type by name carries them out, so an object released with
        // deleteLater() is not counted as left behind.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!itemGoesFirst)
            EXPECT_EQ(item->property("shown").toInt(), 3);
        // Checked in both passes: whatever QObjects the reporting thread made must have ended,
        // whether the report was delivered or dropped with the item.
        EXPECT_EQ(watch.alive(), 0u) << (itemGoesFirst ? "the item went first" : "the item stayed");
    }
}
