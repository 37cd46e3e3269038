// Mount-orientation and camera-type tables, their Config getters, and the
// shared enums as QML sees them.

#include "core/CameraTables.h"
#include "core/Config.h"
#include "core/ZDTypes.h"
#include "support/TestSupport.h"

#include <QMetaEnum>
#include <QQmlComponent>
#include <QQmlEngine>

// Checks the orientation and camera-type tables, first through the free lookup functions, then
// through the getters of the shared Config object, and last checks the shared enums through their
// meta-object and a live QML engine. In the orientation table the row index and the id are the
// same number, so a literal in one test names the same row in the next. Lookups that find nothing
// are expected to give a sentinel row or an empty string. The enum test has to register its types
// before it asks the engine for them.
TEST(OrientationTable, LookupsByIndexKeyAndId)
{
    EXPECT_EQ(orientationCount(), 13);
    for (int i = 0; i < orientationCount(); ++i) {
        EXPECT_EQ(orientationAt(i).id, i);
        EXPECT_EQ(orientationIndexById(i), i);
    }
    // 13 is one past the last row and catches an off-by-one bound, and the negatives cover the
    // lower end. A bad index must give the row with id -1, not row 0, which is a real entry.
    for (int bad : {13, -1, -5, 1000}) {
        EXPECT_EQ(orientationAt(bad).id, -1) << bad;
        EXPECT_EQ(orientationAt(bad).name, "UNDEFINED");
        EXPECT_TRUE(orientationAt(bad).upVector.isNull());
    }
    EXPECT_EQ(orientationIndexById(-1), -1);
    EXPECT_EQ(orientationByKey("").id, -1);
    // Keys are compared with case: "Wall" is the display name of row 1, "wall" is its key.
    EXPECT_EQ(orientationByKey("Wall").id, -1);
    EXPECT_EQ(orientationByKey("wall").id, 1);
    EXPECT_EQ(orientationByKey("brenn_wall_v2").id, 10);
    EXPECT_EQ(orientationByKey("auto").id, 12);

    EXPECT_EQ(orientationAt(4).upVector, QVector3D(1, 1, 0));
    // Angles are in radians: 4.712389 is three quarters of a full turn, 2.3561945 is 135 degrees
    // and 3.1415927 is 180.
    EXPECT_FLOAT_EQ(orientationAt(1).phi, 4.712389f);
    EXPECT_FLOAT_EQ(orientationAt(2).theta, 2.3561945f);
    EXPECT_FLOAT_EQ(orientationAt(9).phi, 3.1415927f);
    EXPECT_TRUE(orientationAt(5).appliesToCameraType(5));
    EXPECT_FALSE(orientationAt(5).appliesToCameraType(0));
    EXPECT_FALSE(orientationAt(0).appliesToCameraType(0));
}

TEST(OrientationTable, ConfigGetters)
{
    Config *c = Config::instance();
    EXPECT_EQ(c->getOrientationAmount(), 13);
    EXPECT_EQ(c->undefinedOrientation(), -1);
    EXPECT_EQ(c->getOrientationName(1, 0), "Wall");
    // The second argument is a camera type, and a name comes back only if the orientation applies
    // to it. Row 12 is therefore empty for type 4 and "Auto" for type 5.
    EXPECT_EQ(c->getOrientationName(1, 1), "");
    EXPECT_EQ(c->getOrientationName(12, 4), "");
    EXPECT_EQ(c->getOrientationName(12, 5), "Auto");
    EXPECT_EQ(c->getOrientationName(0, 0), "");
    EXPECT_EQ(c->getOrientationName(13, 0), "");
    // The range runs past both ends of the table, so ids without a row must answer false too.
    for (int i = -5; i <= 14; ++i)
        EXPECT_EQ(c->haveInvertedOrientation(i), i == 7 || i == 9) << i;
    EXPECT_EQ(c->getOrientationTypeImageUrl(12), "");
    EXPECT_EQ(c->getOrientationTypeImageUrl(12, false), "");
    EXPECT_EQ(c->getOrientationTypeImageUrl(1), "orla_icons/orla_sidewal.png");
    EXPECT_EQ(c->getOrientationTypeImageUrl(1, false, 3), "orla_icons/dark_orla_sidewal.png");
    EXPECT_EQ(c->getOrientationTypeImageUrl(8), c->getOrientationTypeImageUrl(7));
    EXPECT_EQ(c->getOrientationTypeImageUrl(0), "ORIENTATION_PLAIN");
}

TEST(CameraTypeTable, RowsAndGetters)
{
    Config *c = Config::instance();
    EXPECT_EQ(c->getCameraTypeAmount(), 6);
    const char *names[] = {"Generic", "Orla", "Brenn", "Cylinder", "Equirectangular", "Zizirev"};
    const int viewTypes[] = {0, 1, 1, 2, 3, 5};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(c->getCameraTypeName(i), names[i]);
        EXPECT_EQ(cameraTypeAt(i).viewType, viewTypes[i]);
        EXPECT_EQ(c->isCameraTypeAdvanced(i), i >= 3);
        // The row's own image field is empty, yet the getter below returns "brenn.png" for type 2,
        // so the getter does not take its answer from this field.
        EXPECT_TRUE(cameraTypeAt(i).imageUrl.isEmpty());
    }
    EXPECT_EQ(c->getCameraTypeImageUrl(2), "brenn.png");
    EXPECT_EQ(c->getCameraTypeImageUrl(2, false), "");
    EXPECT_EQ(c->getCameraTypeImageUrl(5), "reactor.png");
    EXPECT_EQ(c->getCameraTypeName(6), "");
    EXPECT_EQ(c->getCameraTypeName(-1), "");
    EXPECT_FALSE(c->isCameraTypeAdvanced(99));
}

TEST(ConfigMetaObject, GettersAreInvokable)
{
    const QMetaObject *mo = Config::instance()->metaObject();
    // A method with default arguments is listed once for each argument count it accepts, so the
    // short and the long signature must both be found. A missing one gives -1.
    for (const char *sig :
         {"getCameraTypeImageUrl(int)", "getCameraTypeImageUrl(int,bool)", "getOrientationTypeImageUrl(int)",
          "getOrientationTypeImageUrl(int,bool,int)", "getProfileAt(int)", "getProfileAt(int,int)",
          "clearSourceStates()", "setTrackballMode(bool)", "configUpdated()"})
        EXPECT_GE(mo->indexOfMethod(sig), 0) << sig;
    QString name;
    EXPECT_TRUE(QMetaObject::invokeMethod(Config::instance(), "getCameraTypeImageUrl", Q_RETURN_ARG(QString, name),
                                          Q_ARG(int, 2)));
    EXPECT_EQ(name, "brenn.png");
}

TEST(SharedEnums, ValuesAndQmlAccess)
{
    const QMetaObject &mo = ZDTypes::staticMetaObject;
    // A wrong count ends the test here, before the loop looks enums up by position.
    ASSERT_EQ(mo.enumeratorCount(), 5);
    const char *order[] = {"ZDOrientation", "ZDMode", "FotaRequestResult", "FotaState", "FotaError"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(mo.enumerator(i).name(), order[i]);
    EXPECT_EQ(ZDTypes::WALL_LENS_SIDES, 5);
    EXPECT_EQ(ZDTypes::UPGRADE_FAILED, 5);
    EXPECT_EQ(ZDTypes::NETWORK_CONNECTION_ERROR, 109);
    EXPECT_EQ(ZDTypes::orientationKey(ZDTypes::TABLE), "brenn_desk");
    // Enum values and table ids are separate numberings: value 5 gives a key, and that key finds
    // row 9.
    EXPECT_EQ(orientationByKey(ZDTypes::orientationKey(ZDTypes::WALL_LENS_SIDES)).id, 9);
    EXPECT_EQ(ZDTypes::orientationKey(0), "");

    // Must run before the type lookups and before the engine compiles text that imports CppImport.
    ZDTypes::registerTypes();
    EXPECT_NE(QMetaType::type("ZDTypes::FotaRequestResult"), QMetaType::UnknownType);
    EXPECT_NE(QMetaType::type("ZDTypes::ZDOrientation"), QMetaType::UnknownType);

    QQmlEngine engine;
    QQmlComponent reader(&engine);
    reader.setData("import QtQml 2.0\nimport CppImport 1.0\n"
                   "QtObject { property int err: ZDTypes.NETWORK_CONNECTION_ERROR;"
                   " property int mode: ZDTypes.SECURITY; property int fota: ZDTypes.FOTA_TIMEOUT_ERROR }",
                   QUrl("qrc:/reader.qml"));
    std::unique_ptr<QObject> obj(reader.create());
    ASSERT_TRUE(obj) << reader.errorString().toStdString();
    EXPECT_EQ(obj->property("err").toInt(), 109);
    EXPECT_EQ(obj->property("mode").toInt(), 1);
    EXPECT_EQ(obj->property("fota").toInt(), 1);

    QQmlComponent creator(&engine);
    // The type is there for its enums only. Creating one from QML must fail with the message given
    // at registration.
    creator.setData("import CppImport 1.0\nZDTypes {}", QUrl("qrc:/creator.qml"));
    std::unique_ptr<QObject> none(creator.create());
    EXPECT_FALSE(none);
    EXPECT_TRUE(creator.errorString().contains("NOT MAY CREATE")) << creator.errorString().toStdString();
}
