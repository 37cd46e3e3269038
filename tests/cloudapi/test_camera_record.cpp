// The camera record: defaults, filling from the cloud's message, and the
// stored map form.

#include "RegistryTestKit.h"
#include "cloudapi/CameraRecord.h"

#include <QDataStream>

using zdtest::cloudCamera;

// Checks how a CameraRecord takes its values from three sources: its own initialisers, a protobuf
// message through fromMessage, and a QVariantMap through toMap and fromMap. The tests use plain
// TEST without a fixture, so no settings store or registry is involved, and the messages start
// from cloudCamera, which fills the required fields. The two fill paths treat missing data
// differently: fromMessage can leave whole blocks as they were, while fromMap overwrites stored
// fields even when their keys are missing. A change to one path should therefore not be copied
// blindly to the other.
TEST(CameraRecordTest, NewRecordDefaults)
{
    const CameraRecord r;
    EXPECT_EQ(r.title, "Zelvo");
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.id, 0u);
    EXPECT_FALSE(r.available);
    EXPECT_EQ(r.settings.orientation, 1);
    EXPECT_TRUE(r.settings.infrared.autoEnabled);
    EXPECT_FALSE(r.settings.infrared.ledEnabled);
    EXPECT_EQ(r.settings.speaker, 0.0f);
    // Result and both error fields start at non-zero numbers, so a new record can be told from one
    // filled from an empty map, where all three become 0.
    EXPECT_EQ(r.fota_status.result, 1);
    EXPECT_EQ(r.fota_status.state, 0);
    EXPECT_EQ(r.fota_status.downloadError, 100);
    EXPECT_EQ(r.fota_status.upgradeError, 100);
    EXPECT_EQ(r.fota_status.currentInstallDate, 0u);
    EXPECT_TRUE(r.thumb_url.isEmpty());
    EXPECT_TRUE(r.settings.about.IpAddress.isEmpty());
    EXPECT_TRUE(r.settings.bluetoothPassword.isEmpty());
    EXPECT_EQ(r.camera_plan.plan.hours, 0u);
    EXPECT_FALSE(r.camera_plan.trial);
    EXPECT_TRUE(r.shares.isEmpty());
    EXPECT_FALSE(r.record_video || r.two_way_talk || r.yt_streaming);
}

// The literal text %ux%u is replaced by 1280x720, as if the address were split at that text and
// only the first two pieces joined again. "A%ux%uMID%ux%uEND" splits into A, MID and END and gives
// "A1280x720MID": the second placeholder and everything after it are dropped. The match is
// case-sensitive, and an address without the placeholder passes through unchanged.
TEST(CameraRecordTest, ThumbAddressGetsThePictureSize)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"https://c/t_%ux%u.jpg", "https://c/t_1280x720.jpg"},
        {"https://c/t_%ux%u", "https://c/t_1280x720"},
        {"%ux%u", "1280x720"},
        {"A%ux%uMID%ux%uEND", "A1280x720MID"},
        {"https://c/%UX%U.jpg", "https://c/%UX%U.jpg"},
        {"https://c/plain.jpg", "https://c/plain.jpg"},
    };
    for (const auto &c : cases) {
        nimbora::Camera m = cloudCamera(1);
        m.set_thumb_url(c.in);
        CameraRecord r;
        r.fromMessage(m);
        EXPECT_EQ(r.thumb_url, QString::fromUtf8(c.out)) << c.in;
    }
    // With no thumb_url in the message the result is empty, not a bare "1280x720". Comparing with
    // "" accepts a null QString as well as an empty one.
    CameraRecord untouched;
    untouched.fromMessage(cloudCamera(1));
    EXPECT_EQ(untouched.thumb_url, "");
}

TEST(CameraRecordTest, FillsPresentFieldsFromTheMessage)
{
    // The id is above 2147483647, the largest signed 32-bit value, so a detour through int would
    // show up here.
    nimbora::Camera m = cloudCamera(4000000000u, "s3cret", "192.168.1.20");
    m.set_mode(nimbora::Camera_Mode_SECURITY);
    // The last two bytes are one UTF-8 character; decoding the title as Latin-1 would produce two
    // characters and fail the comparison below.
    m.set_title("Garden \xC3\xA9");
    m.set_video_url("https://v/1.m3u8");
    m.set_bluetooth_address("AA:BB");
    m.set_p2p_url("p2p://x");
    m.set_camera_storage(70);
    auto *s = m.mutable_settings();
    s->set_microphone(true);
    s->set_speaker(0.37f);
    s->set_orientation(nimbora::Camera_Settings_Orientation_WALL_SIDES_INVERTED);
    s->set_timezone("Europe/Berlin");
    s->mutable_infrared()->set_autoenabled(false);
    s->mutable_infrared()->set_deadzone_max(12.5f);
    auto *plan = m.mutable_camera_plan();
    plan->set_trial(true);
    plan->mutable_plan()->set_id(3);
    plan->mutable_plan()->set_hours(24);
    plan->mutable_plan()->set_cost("$2");
    plan->mutable_plan()->set_is_custom(true);
    auto *fota = m.mutable_camera_status();
    fota->set_result(nimbora::Camera_CameraFotaStatus_Result_ERROR_INVALID_STATE);
    fota->set_state(nimbora::Camera_CameraFotaStatus_State_DOWNLOADING);
    fota->set_currentversion("ZELVO-R1.0.5");
    // 2^40 does not fit in 32 bits, so the install date has to stay 64 bits wide all the way.
    fota->set_currentinstalldate(1ull << 40);
    fota->set_downloaderror(nimbora::Camera_CameraFotaStatus_Error_LOW_POWER);
    // Values outside the enum arrive as plain numbers and are ignored.
    m.mutable_permission()->Add(2);
    // Add takes a raw int, so it can carry numbers the enum lacks. The repeated 2 sets the same
    // flag, two_way_talk, a second time without harm, and 9 sets none of the three flags.
    m.mutable_permission()->Add(2);
    m.mutable_permission()->Add(9);
    auto *share = m.add_share();
    share->set_email("b@example.com");
    share->add_permission(nimbora::Camera_Permission_RECORD_VIDEO);
    share->add_permission(nimbora::Camera_Permission_YOUTUBE_STREAMING);

    CameraRecord r;
    r.fromMessage(m);
    EXPECT_EQ(r.id, 4000000000u);
    EXPECT_EQ(r.mode, 1);
    EXPECT_TRUE(r.available);
    EXPECT_EQ(r.title, QString::fromUtf8("Garden \xC3\xA9"));
    EXPECT_EQ(r.settings.bluetoothPassword, "s3cret");
    EXPECT_EQ(r.settings.about.IpAddress, "192.168.1.20");
    EXPECT_EQ(r.settings.about.serialNumber, "SN4000000000");
    EXPECT_EQ(r.settings.about.license, ""); // absent
    EXPECT_TRUE(r.settings.microphone);
    EXPECT_FALSE(r.settings.sleep);
    EXPECT_FLOAT_EQ(r.settings.speaker, 0.37f);
    EXPECT_EQ(r.settings.orientation, 7);
    EXPECT_EQ(r.settings.timezone, "Europe/Berlin");
    EXPECT_FALSE(r.settings.infrared.autoEnabled);
    EXPECT_EQ(r.settings.infrared.deadzone_max, 12.5f);
    EXPECT_EQ(r.camera_plan.plan.id, 3u);
    EXPECT_EQ(r.camera_plan.plan.hours, 24u);
    EXPECT_EQ(r.camera_plan.plan.cost, "$2");
    EXPECT_TRUE(r.camera_plan.plan.is_custom);
    EXPECT_TRUE(r.camera_plan.trial);
    EXPECT_EQ(r.fota_status.result, 101);
    EXPECT_EQ(r.fota_status.state, 2);
    EXPECT_EQ(r.fota_status.currentInstallDate, 1ull << 40);
    EXPECT_EQ(r.fota_status.downloadError, 102);
    // The status block is present but carries no upgrade error, and the field still reads 100
    // rather than 0.
    EXPECT_EQ(r.fota_status.upgradeError, 100);
    EXPECT_EQ(r.video_url, "https://v/1.m3u8");
    EXPECT_EQ(r.bluetooth_address, "AA:BB");
    EXPECT_EQ(r.p2p_url, "p2p://x");
    EXPECT_EQ(r.camera_storage, 70u);
    // The camera's own rights and those of a share are kept apart: the camera has only
    // two_way_talk, the share exactly the other two, so mixing up the lists would fail on either
    // side.
    EXPECT_FALSE(r.record_video);
    EXPECT_TRUE(r.two_way_talk);
    EXPECT_FALSE(r.yt_streaming);
    ASSERT_EQ(r.shares.size(), 1);
    EXPECT_EQ(r.shares[0].email, "b@example.com");
    EXPECT_EQ(r.shares[0].name, "");
    EXPECT_TRUE(r.shares[0].record_video);
    EXPECT_FALSE(r.shares[0].two_way_talk);
    EXPECT_TRUE(r.shares[0].yt_streaming);

    // A refresh without plan or status keeps those blocks, and the shares
    // and rights become the new message's.
    nimbora::Camera again = cloudCamera(4000000000u);
    again.add_share()->set_email("c@example.com");
    // Filling the same record again must replace the share list, not append to it: the size stays
    // 1. The right to talk is cleared because the new message lists no permissions.
    r.fromMessage(again);
    EXPECT_EQ(r.camera_plan.plan.hours, 24u);
    EXPECT_EQ(r.fota_status.currentVersion, "ZELVO-R1.0.5");
    EXPECT_EQ(r.title, "cam 4000000000");
    EXPECT_FALSE(r.two_way_talk);
    ASSERT_EQ(r.shares.size(), 1);
    EXPECT_EQ(r.shares[0].email, "c@example.com");
}

// Here the outer plan block exists but its inner plan is unset. Reading an unset protobuf
// submessage yields its default instance, so hours goes from 9 to 0 and cost from "old" to "",
// while id keeps 5 because it is copied under a presence check.
TEST(CameraRecordTest, CameraPlanWithoutPlanCopiesPlanDefaults)
{
    CameraRecord r;
    r.camera_plan.plan.hours = 9;
    r.camera_plan.plan.cost = "old";
    r.camera_plan.plan.id = 5;
    nimbora::Camera m = cloudCamera(1);
    m.mutable_camera_plan()->set_trial(true);
    r.fromMessage(m);
    EXPECT_EQ(r.camera_plan.plan.hours, 0u);
    EXPECT_EQ(r.camera_plan.plan.cost, "");
    EXPECT_EQ(r.camera_plan.plan.id, 5u); // only when present
    EXPECT_TRUE(r.camera_plan.trial);
}

TEST(CameraRecordTest, MapFormRoundTripsThroughAStream)
{
    CameraRecord r;
    r.id = 4294967295u;
    r.mode = 1;
    r.available = true;
    r.title = "T";
    r.thumb_url = "th";
    r.video_url = "vid";
    r.bluetooth_address = "bt";
    r.p2p_url = "p2p";
    r.camera_storage = 4000000000u;
    r.settings.microphone = true;
    r.settings.sleep = true;
    r.settings.speaker = 0.01f;
    r.settings.network = "net";
    r.settings.timezone = "Asia/Kolkata";
    // These brace lists fill members by position. Reordering or inserting a member in one of the
    // structs shifts the values, which the field-by-field checks below would reveal.
    r.settings.about = {"sn", "app", "ip", "mac", "lic"};
    r.settings.bluetoothPassword = "code";
    r.settings.orientation = 6;
    r.settings.infrared = {false, true, 1.5f, 2.5f};
    r.camera_plan.plan = {7, 48, "$9", true, true};
    r.camera_plan.trial = true;
    r.fota_status = {200, "m", "cur", 1ull << 40, "new", 4, 107, 109};
    r.shares.append(CameraShareRecord{"n", "e", true, true, true});
    // Set to true on purpose, like the share above, so that finding them false and empty after the
    // round trip proves the map leaves them out.
    r.record_video = r.two_way_talk = r.yt_streaming = true;

    // Stored and read back the way the profile keeps it.
    QByteArray bytes;
    {
        // The inner scope ends the writing stream before the bytes are read. Both streams use the
        // default format version, so they agree with each other.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << r.toMap();
    }
    QVariantMap map;
    QDataStream in(bytes);
    in >> map;

    CameraRecord back;
    // The target is a new record, whose title, mode, orientation and autoEnabled differ from the
    // values written, so a fromMap that skipped one of these would be caught.
    back.fromMap(map);
    EXPECT_EQ(back.id, r.id);
    EXPECT_EQ(back.mode, 1);
    EXPECT_TRUE(back.available);
    EXPECT_EQ(back.title, "T");
    EXPECT_EQ(back.thumb_url, "th");
    EXPECT_EQ(back.video_url, "vid");
    EXPECT_EQ(back.bluetooth_address, "bt");
    EXPECT_EQ(back.p2p_url, "p2p");
    EXPECT_EQ(back.camera_storage, 4000000000u);
    EXPECT_TRUE(back.settings.microphone);
    EXPECT_TRUE(back.settings.sleep);
    // Exact comparison is fine here: a float survives unchanged even if the stream widens it to
    // double and narrows it again.
    EXPECT_EQ(back.settings.speaker, 0.01f);
    EXPECT_EQ(back.settings.network, "net");
    EXPECT_EQ(back.settings.timezone, "Asia/Kolkata");
    EXPECT_EQ(back.settings.about.serialNumber, "sn");
    EXPECT_EQ(back.settings.about.appVersion, "app");
    EXPECT_EQ(back.settings.about.IpAddress, "ip");
    EXPECT_EQ(back.settings.about.MacAddress, "mac");
    EXPECT_EQ(back.settings.about.license, "lic");
    EXPECT_EQ(back.settings.bluetoothPassword, "code");
    EXPECT_EQ(back.settings.orientation, 6);
    EXPECT_FALSE(back.settings.infrared.autoEnabled);
    EXPECT_TRUE(back.settings.infrared.ledEnabled);
    EXPECT_EQ(back.settings.infrared.deadzone_min, 1.5f);
    EXPECT_EQ(back.settings.infrared.deadzone_max, 2.5f);
    EXPECT_EQ(back.camera_plan.plan.id, 7u);
    EXPECT_EQ(back.camera_plan.plan.hours, 48u);
    EXPECT_EQ(back.camera_plan.plan.cost, "$9");
    EXPECT_TRUE(back.camera_plan.plan.is_trial);
    EXPECT_TRUE(back.camera_plan.trial);
    EXPECT_EQ(back.fota_status.result, 200);
    EXPECT_EQ(back.fota_status.message, "m");
    EXPECT_EQ(back.fota_status.currentVersion, "cur");
    EXPECT_EQ(back.fota_status.currentInstallDate, 1ull << 40);
    EXPECT_EQ(back.fota_status.newVersion, "new");
    EXPECT_EQ(back.fota_status.state, 4);
    EXPECT_EQ(back.fota_status.downloadError, 107);
    EXPECT_EQ(back.fota_status.upgradeError, 109);
    // Not part of the stored form.
    EXPECT_FALSE(back.camera_plan.plan.is_custom);
    EXPECT_TRUE(back.shares.isEmpty());
    EXPECT_FALSE(back.record_video || back.two_way_talk || back.yt_streaming);

    // A streamed QVariant carries its type, so the types are part of the stored form. Storing the
    // id as int, for instance, could not hold 4294967295 as a positive number.
    EXPECT_EQ(map.value("id").userType(), int(QMetaType::UInt));
    EXPECT_EQ(map.value("settings").toMap().value("speaker").userType(), int(QMetaType::Float));
    EXPECT_EQ(map.value("camera_fota_status").toMap().value("currentInstallDate").userType(),
              int(QMetaType::ULongLong));
}

// A missing key reads as an invalid QVariant, which converts to 0, false or an empty string, and
// fromMap assigns that without falling back to the initial value. Mode goes from 2 to 0,
// orientation from 1 to 0 and the title from "Zelvo" to "". Callers must therefore pass a complete
// map; a partial one wipes the fields it lacks.
TEST(CameraRecordTest, EmptyMapOverwritesEveryStoredField)
{
    CameraRecord r;
    r.fromMap({});
    EXPECT_EQ(r.title, "");
    EXPECT_EQ(r.mode, 0);
    EXPECT_EQ(r.settings.orientation, 0);
    EXPECT_FALSE(r.settings.infrared.autoEnabled);
    EXPECT_EQ(r.fota_status.result, 0);
    EXPECT_EQ(r.fota_status.downloadError, 0);
    EXPECT_EQ(r.fota_status.upgradeError, 0);
}
