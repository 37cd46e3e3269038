// Reply bodies of the cloud service on the wire: what a parse keeps when a
// body is complete, incomplete, out of range or broken, and what Debian's
// protoc makes of the same bytes.

#include "cloudapi/proto/zelvo.pb.h"
#include "support/ProtoTestKit.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace pb = google::protobuf;
using namespace zdtest::proto;

namespace {

// Nested classes are reachable under both spellings callers use.
static_assert(std::is_same_v<nimbora::Camera::CameraFotaStatus, nimbora::Camera_CameraFotaStatus>);
static_assert(std::is_same_v<nimbora::Camera::Settings::About, nimbora::Camera_Settings_About>);
// The enum values are reachable both through the class and as flat names at namespace level, and
// both must be the same constant.
static_assert(nimbora::Camera::EVENT == nimbora::Camera_Mode_EVENT);
// Two messages are called About: the top-level one holds contacts, the one in the settings
// describes a device. They must stay separate types.
static_assert(!std::is_same_v<nimbora::About, nimbora::Camera_Settings_About>);

// Runs protoc on the service's schema. The caller passes just the mode, such as --encode or
// --decode with a type name, and the message goes in as input. The schema file is added last, and
// proto_path must cover its directory or protoc refuses it.
ProtocResult protoc(const QStringList &args, const std::string &input = std::string())
{
    QStringList all{QStringLiteral("--proto_path=" ZD_CLOUD_PROTO_DIR)};
    all << args << QStringLiteral(ZD_CLOUD_PROTO_DIR "/zelvo.proto");
    return runProtoc(QStringLiteral(ZD_PROTOC), all, input);
}

// The required part of a camera: id 7, empty settings, mode EVENT, available.
std::string minimalCamera()
{
    // A tag is the field number times 8 plus the wire type: 08 is field 1 as a varint, 12 is field
    // 2 with a length (here 0), 18 is field 3 and 20 is field 4. With all four required fields
    // present, a failed parse of a longer body is due to what was appended.
    return bytes({0x08, 0x07, 0x12, 0x00, 0x18, 0x02, 0x20, 0x01});
}

} // namespace

TEST(CloudProtoWire, UpgradeResponseBodies)
{
    // parses and hasResult are separate expectations, and a null message means that the field must
    // be absent, not merely empty.
    struct Case {
        std::string body;
        bool parses;
        bool hasResult;
        nimbora::UpgradeResponse_Result result;
        const char *message;
        std::vector<uint64_t> unknown; // varints kept under field 1
    };
    // The values are varints, low seven bits first: 65 is 101, and C8 01 is 72 + 1 * 128 = 200.
    // The tag 12 announces the message field, followed by its length 3.
    const Case cases[] = {
        {bytes({0x08, 0x65}), true, true, nimbora::UpgradeResponse::ERROR_INVALID_STATE, nullptr, {}},
        {bytes({0x08, 0xC8, 0x01}), true, true, nimbora::UpgradeResponse::ERROR_UNKNOWN, nullptr, {}},
        {bytes({0x08, 0xC8, 0x01, 0x12, 0x03, 'b', 'a', 'd'}),
         true,
         true,
         nimbora::UpgradeResponse::ERROR_UNKNOWN,
         "bad",
         {}},
        // Out of range: absent, reads SUCCESS, kept for the way back.
        {bytes({0x08, 0x05}), false, false, nimbora::UpgradeResponse::SUCCESS, nullptr, {5}},
        // A later out-of-range value leaves the earlier one in place.
        {bytes({0x08, 0x65, 0x08, 0x05}), true, true, nimbora::UpgradeResponse::ERROR_INVALID_STATE, nullptr, {5}},
        // The last occurrence of a singular field wins.
        {bytes({0x08, 0x65, 0x08, 0x01}), true, true, nimbora::UpgradeResponse::SUCCESS, nullptr, {}},
        {std::string(), false, false, nimbora::UpgradeResponse::SUCCESS, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(c.body));
        // Holds the errors the runtime logs for the bodies that are meant to fail; it must exist
        // before the parse.
        LogCapture quiet;
        nimbora::UpgradeResponse r;
        EXPECT_EQ(r.ParseFromString(c.body), c.parses);
        EXPECT_EQ(r.has_result(), c.hasResult);
        EXPECT_EQ(r.result(), c.result);
        EXPECT_EQ(r.has_message(), c.message != nullptr);
        EXPECT_EQ(r.message(), c.message ? c.message : "");
        EXPECT_EQ(unknownVarints(r, 1), c.unknown);
    }

    nimbora::UpgradeResponse r;
    LogCapture quiet;
    r.ParseFromString(bytes({0x08, 0x05}));
    // The partial form is needed because the required result is absent; the unknown 5 is all there
    // is to write.
    EXPECT_EQ(hex(r.SerializePartialAsString()), "08 05") << "an unknown value is written back";
}

TEST(CloudProtoWire, CameraEnumsOutsideTheirValues)
{
    LogCapture log;
    // mode 3 is no Mode: absent, reads SECURITY, kept under number 3.
    nimbora::Camera cam;
    EXPECT_FALSE(cam.ParseFromString(bytes({0x08, 0x07, 0x12, 0x00, 0x18, 0x03, 0x20, 0x01})));
    // The bad value does not stop the parse: the fields on both sides of it are read.
    EXPECT_EQ(cam.id(), 7u);
    EXPECT_TRUE(cam.available());
    EXPECT_FALSE(cam.has_mode());
    EXPECT_EQ(cam.mode(), nimbora::Camera::SECURITY);
    EXPECT_EQ(unknownVarints(cam, 3), std::vector<uint64_t>{3});
    EXPECT_FALSE(cam.IsInitialized());
    // Only mode is listed, so a value kept among the unknown fields does not satisfy a required
    // one.
    EXPECT_EQ(cam.InitializationErrorString(), "mode");

    // permission one value per tag (the declared form), then as a packed run.
    const std::string unpacked = minimalCamera() + bytes({0x80, 0x01, 0x01, 0x80, 0x01, 0x04, 0x80, 0x01, 0x02});
    // Field 16 needs a two-byte tag: 80 01 is 128, a varint, and 82 01 is 130, a run with a
    // length, here 3. Both bodies carry 1, 4 and 2, and 4 is no Permission, so two values remain
    // in their order.
    const std::string packed = minimalCamera() + bytes({0x82, 0x01, 0x03, 0x01, 0x04, 0x02});
    for (const std::string &body : {unpacked, packed}) {
        SCOPED_TRACE(hex(body));
        nimbora::Camera c;
        EXPECT_TRUE(c.ParseFromString(body));
        ASSERT_EQ(c.permission_size(), 2);
        EXPECT_EQ(c.permission(0), nimbora::Camera::RECORD_VIDEO);
        EXPECT_EQ(c.permission(1), nimbora::Camera::TWO_WAY_TALK);
    }
    nimbora::Camera c;
    c.ParseFromString(unpacked);
    // The 4 leaves the list for the unknown fields. These are written after the known ones, so 1,
    // 4, 2 goes back out as 1, 2, 4.
    EXPECT_EQ(unknownVarints(c, 16), std::vector<uint64_t>{4});
    // Written back one value per tag, never packed.
    EXPECT_EQ(hex(c.SerializeAsString()),
              hex(minimalCamera() + bytes({0x80, 0x01, 0x01, 0x80, 0x01, 0x02, 0x80, 0x01, 0x04})));

    // A status error out of range counts as not reported.
    nimbora::Camera_CameraFotaStatus st;
    // Field 7 carries 6E, which is 110, one above the highest Error. downloadError is optional, so
    // its loss does not fail the parse.
    EXPECT_TRUE(st.ParseFromString(bytes({0x08, 0x01, 0x30, 0x00, 0x38, 0x6E})));
    EXPECT_FALSE(st.has_downloaderror());
    // An absent enum reads as its first declared value, here 100 and not 0. Only the has method
    // tells it from a reported UNKNOWN.
    EXPECT_EQ(st.downloaderror(), nimbora::Camera_CameraFotaStatus::UNKNOWN);
    EXPECT_EQ(unknownVarints(st, 7), std::vector<uint64_t>{110});
}

TEST(CloudProtoWire, AbsentFieldsReadTheirInitialValues)
{
    nimbora::Camera cam;
    ASSERT_TRUE(cam.ParseFromString(minimalCamera()));
    EXPECT_FALSE(cam.settings().has_orientation());
    EXPECT_EQ(cam.settings().orientation(), nimbora::Camera_Settings::AUTO);
    // An absent sub-message reads as the shared default instance, never as null, so getters can be
    // chained through missing levels.
    EXPECT_EQ(&cam.settings().about(), &nimbora::Camera_Settings_About::default_instance());
    EXPECT_EQ(cam.settings().infrared().deadzone_max(), 0.0f);
    EXPECT_FALSE(cam.has_camera_status());
    // A camera without any status reads SUCCESS here, so has_camera_status must be asked before
    // the result means anything.
    EXPECT_EQ(cam.camera_status().result(), nimbora::Camera_CameraFotaStatus::SUCCESS);
    EXPECT_EQ(cam.camera_status().state(), nimbora::Camera_CameraFotaStatus::NO_UPDATE);
    EXPECT_EQ(cam.camera_status().upgradeerror(), nimbora::Camera_CameraFotaStatus::UNKNOWN);
    EXPECT_EQ(cam.camera_plan().plan().hours(), 0u);
    EXPECT_EQ(cam.camera_plan().plan().cost(), "");

    // Created only now, so that the count of one message covers just the next parse.
    LogCapture log;
    nimbora::User user;
    EXPECT_FALSE(user.ParseFromString(std::string()));
    ASSERT_EQ(log.messages().size(), 1u);
    // The wording belongs to the protobuf runtime and is compared exactly, so a runtime that
    // phrases it differently fails here.
    EXPECT_EQ(log.messages()[0],
              "Can't parse message of type \"nimbora.User\" because it is missing required fields: user_id");
    EXPECT_EQ(user.payment_method().system(), nimbora::User_PaymentMethod::VISA);
    EXPECT_EQ(user.payment_method().mask(), "");
    EXPECT_EQ(user.payment_method().next_payment_date(), 0u);
    EXPECT_EQ(user.trial(), nimbora::User::INACTIVE);
    EXPECT_EQ(user.subscription().plan().hours(), 0u);
    EXPECT_EQ(user.cameras_size(), 0);

    // A trial of 3 and a camera mode of 0 read as their first values.
    EXPECT_FALSE(user.ParseFromString(bytes({0x10, 0x03, 0x22, 0x06, 0x08, 0x09, 0x10, 0x00, 0x20, 0x05})));
    EXPECT_EQ(user.trial(), nimbora::User::INACTIVE);
    // The parse failed for missing required fields, not for the 3: trial is optional and its value
    // is just set aside.
    EXPECT_EQ(unknownVarints(user, 2), std::vector<uint64_t>{3});
    // The entry stays in the list although its required mode is missing, and the storage sent
    // after the bad mode is read too.
    ASSERT_EQ(user.cameras_size(), 1);
    EXPECT_EQ(user.cameras(0).id(), 9u);
    EXPECT_EQ(user.cameras(0).mode(), nimbora::User_Cameras::SECURITY);
    EXPECT_EQ(user.cameras(0).camera_storage(), 5u);
}

TEST(CloudProtoWire, EmptyBodies)
{
    // Parses only where the type has no required field of its own.
    const std::pair<const char *, bool> cases[] = {
        {"nimbora.CameraList", true},
        {"nimbora.CameraStatus", true},
        {"nimbora.PlanList", true},
        {"nimbora.NetworkList", true},
        {"nimbora.Gallery", true},
        {"nimbora.PageList", true},
        {"nimbora.Camera.P2p", true},
        {"nimbora.Camera.Restream", true},
        {"nimbora.User", false},
        {"nimbora.User.PaymentMethod", false},
        {"nimbora.PlaybackIntervalList", false},
        {"nimbora.UpgradeResponse", false},
        {"nimbora.Camera", false},
        {"nimbora.Plan", false},
        {"nimbora.Error", false},
        {"nimbora.About", false},
    };
    // Counts the log messages as well as hiding them, so it has to span the whole loop.
    LogCapture quiet;
    for (const auto &[name, parses] : cases) {
        const pb::Descriptor *d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        ASSERT_NE(d, nullptr) << name;
        // The prototype belongs to the factory and is shared; New makes a separate message, which
        // the pointer owns.
        std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
        EXPECT_EQ(m->ParseFromString(std::string()), parses) << name;
    }
    // One message for each of the eight rows that must fail and none for the others. A new failing
    // row has to raise this number.
    EXPECT_EQ(quiet.messages().size(), 8u);
}

TEST(CloudProtoWire, RequiredFieldsReachIntoNestedMessages)
{
    LogCapture quiet;
    // An about without MacAddress spoils the settings and the camera...
    nimbora::Camera cam;
    cam.set_id(1);
    cam.set_mode(nimbora::Camera::EVENT);
    cam.set_available(false);
    // The mutable calls create settings and about on the way, and from then on the four required
    // fields of about count for the camera.
    auto *about = cam.mutable_settings()->mutable_about();
    about->set_serialnumber("s");
    about->set_appversion("v");
    about->set_ipaddress("10.0.0.2");
    EXPECT_FALSE(cam.IsInitialized());
    // The path starts at the message asked and uses the schema's spelling, whereas the accessors
    // are all lower case.
    EXPECT_EQ(cam.InitializationErrorString(), "settings.about.MacAddress");
    about->set_macaddress("m");
    EXPECT_TRUE(cam.IsInitialized());
    // ...while no about at all does not.
    cam.mutable_settings()->clear_about();
    EXPECT_TRUE(cam.IsInitialized());

    nimbora::CameraList list;
    *list.add_sharedcameras() = cam;
    // This camera has only its id and lacks settings, mode and available, which is why the list is
    // serialised in the partial form below.
    list.add_sharedcameras()->set_id(2);
    nimbora::CameraList parsed;
    EXPECT_FALSE(parsed.ParseFromString(list.SerializePartialAsString()));
    ASSERT_EQ(parsed.sharedcameras_size(), 2) << "every camera read stays in the list";
    EXPECT_EQ(parsed.sharedcameras(1).id(), 2u);
    // Never sent, yet it reads the same as a camera reported unavailable.
    EXPECT_FALSE(parsed.sharedcameras(1).available());

    // A gallery item with type 3 spoils every container that holds it.
    nimbora::GalleryItem item;
    // All five required fields are sent, but type 3 lies outside VIDEO and SNAPSHOT and so counts
    // as missing. Status 3 is valid: it is READY.
    EXPECT_FALSE(item.ParseFromString(bytes({0x08, 0x01, 0x10, 0x03, 0x18, 0x03, 0x22, 0x01, 'a', 0x2A, 0x01, 'b'})));
    EXPECT_EQ(item.type(), nimbora::GalleryItem::VIDEO);
    EXPECT_EQ(item.status(), nimbora::GalleryItem::READY);
    EXPECT_EQ(unknownVarints(item, 3), std::vector<uint64_t>{3});
    nimbora::Gallery gallery;
    auto *dir = gallery.add_gallery_directories();
    dir->set_id(1);
    dir->set_name("d");
    // Establishes that the directory is complete without items, so the later failure comes from
    // the item alone.
    EXPECT_TRUE(gallery.IsInitialized());
    *dir->add_gallery_items() = item;
    EXPECT_FALSE(dir->IsInitialized());
    EXPECT_FALSE(gallery.IsInitialized());

    // An error code of 1 is kept aside; the message still reads.
    nimbora::Error err;
    // Code has the single value 0, so any other number leaves the required code missing and fails
    // the parse.
    EXPECT_FALSE(err.ParseFromString(bytes({0x08, 0x01, 0x12, 0x02, 'n', 'o'})));
    EXPECT_EQ(err.message(), "no");
    EXPECT_EQ(unknownVarints(err, 1), std::vector<uint64_t>{1});
}

TEST(CloudProtoWire, BrokenBodiesKeepWhatWasRead)
{
    LogCapture quiet;
    // The title adds six bytes to the eight of the minimal camera. The cuts leave 12 bytes, with
    // two of the four letters, and 9 bytes, with the tag but no length.
    const std::string full = minimalCamera() + bytes({0x2A, 0x04, 'H', 'a', 'l', 'l'});
    // Cut inside the title's bytes, inside its length and inside a varint.
    for (size_t cut : {full.size() - 2, minimalCamera().size() + 1}) {
        nimbora::Camera cam;
        EXPECT_FALSE(cam.ParseFromString(full.substr(0, cut))) << cut;
        EXPECT_EQ(cam.id(), 7u);
        EXPECT_EQ(cam.mode(), nimbora::Camera::EVENT);
        EXPECT_TRUE(cam.available());
    }
    nimbora::Camera cam;
    // 60 is the tag of field 12. FF has its top bit set, which promises another byte, and the body
    // ends there.
    EXPECT_FALSE(cam.ParseFromString(bytes({0x08, 0x07, 0x60, 0xFF})));
    EXPECT_EQ(cam.id(), 7u);

    // An undeclared number and a declared one with the wrong wire type go
    // aside; the fields around them parse.
    const std::string odd = bytes({0x08, 0x07}) + bytes({0x98, 0x06, 0x2A}) + // field 99, varint 42
        bytes({0x0A, 0x01, 'x'}) +                                            // id, as bytes
        bytes({0x12, 0x00, 0x18, 0x02, 0x20, 0x01});
    // ParseFromString clears the message first, so the same cam can be used again without traces
    // of earlier bodies.
    EXPECT_TRUE(cam.ParseFromString(odd));
    EXPECT_EQ(cam.id(), 7u);
    EXPECT_EQ(cam.mode(), nimbora::Camera::EVENT);
    EXPECT_EQ(cam.GetReflection()->GetUnknownFields(cam).field_count(), 2);
    EXPECT_EQ(hex(cam.SerializeAsString()), "08 07 12 00 18 02 20 01 98 06 2A 0A 01 78")
        << "unknown fields are written back after the known ones";

    // Groups nested far beyond the runtime's limit fail cleanly.
    std::string deep = minimalCamera();
    for (int i = 0; i < 100000; ++i)
        deep += bytes({0x9B, 0x06}); // start group 99
    // Every group is closed properly, so depth is the only thing wrong. Without a limit the nested
    // calls could exhaust the stack.
    for (int i = 0; i < 100000; ++i)
        deep += bytes({0x9C, 0x06}); // end group 99
    EXPECT_FALSE(cam.ParseFromString(deep));

    // A sub-message sent twice merges; a string sent twice is replaced.
    const std::string twice = minimalCamera() + bytes({0x12, 0x02, 0x08, 0x01, 0x12, 0x02, 0x10, 0x01})
        + bytes({0x2A, 0x01, 'a', 0x2A, 0x01, 'b'});
    EXPECT_TRUE(cam.ParseFromString(twice));
    // The empty settings of the minimal camera come first, then one with microphone and one with
    // sleep; the merged result has both.
    EXPECT_TRUE(cam.settings().microphone());
    EXPECT_TRUE(cam.settings().sleep());
    EXPECT_EQ(cam.title(), "b");

    // Bytes that are not UTF-8 are kept as they came.
    EXPECT_TRUE(cam.ParseFromString(minimalCamera() + bytes({0x2A, 0x02, 0xFF, 0xFE})));
    EXPECT_EQ(cam.title(), bytes({0xFF, 0xFE}));
}

TEST(CloudProtoWire, NetworkIntegersOnTheWire)
{
    nimbora::Network net;
    net.set_level(-70);
    // A negative int32 is sign-extended to 64 bits and always takes ten bytes after its tag; the
    // cloud's side must see this form, not a five-byte one.
    EXPECT_EQ(hex(net.SerializeAsString()), "30 BA FF FF FF FF FF FF FF FF 01");
    net.clear_level();
    net.set_frequency(5180);
    // 5180 is 60 + 40 * 128, giving BC (60 with the continuation bit) and 28.
    EXPECT_EQ(hex(net.SerializeAsString()), "28 BC 28");

    nimbora::CameraStatus st;
    st.set_wifirssi(-60);
    // The value needs more than 32 bits, so a truncated storage size would show. The cast comes
    // before the shift because an int cannot be shifted that far.
    st.set_extstorageavailable(uint64_t(1) << 40);
    nimbora::CameraStatus back;
    ASSERT_TRUE(back.ParseFromString(st.SerializeAsString()));
    EXPECT_EQ(back.wifirssi(), -60);
    EXPECT_EQ(back.extstorageavailable(), uint64_t(1) << 40);
    EXPECT_FALSE(back.has_illuminance());

    nimbora::NetworkList list;
    list.add_networks();
    list.add_networks();
    EXPECT_TRUE(list.IsInitialized());
    // Empty entries still take a tag and a length of zero each, so the number of networks
    // survives.
    EXPECT_EQ(hex(list.SerializeAsString()), "0A 00 0A 00");
}

TEST(CloudProtoWire, ProtocEncodesWhatWeParse)
{
    const std::string text = R"(
cameras {
  id: 1042
  settings {
    microphone: true
    speaker: 0.25
    network: "home"
    about { serialNumber: "SN1" appVersion: "1.2" IpAddress: "192.168.1.20" MacAddress: "aa:bb" }
    bluetoothPassword: "pw"
    orientation: WALL_SIDES_INVERTED
    infrared { autoEnabled: true deadzone_min: 10 deadzone_max: 300 }
    timezone: "Europe/Berlin"
  }
  mode: EVENT
  available: true
  title: "Hall"
  camera_plan { plan { id: 3 hours: 24 cost: "4.99" is_custom: false } trial: true }
  thumb_url: "https://img.example/%ux%u.jpg"
  camera_status { result: SUCCESS currentVersion: "ZELVO-R 2.1" currentInstallDate: 18446744073709551615 state: UPDATE_AVAILABLE downloadError: NETWORK_CONNECTION_ERROR }
  camera_storage: 12
  permission: [YOUTUBE_STREAMING, RECORD_VIDEO]
  share { name: "Ann" email: "ann@example.com" permission: TWO_WAY_TALK }
  share { name: "Bo" }
}
publicCameras { id: 7 title: "Demo" video_url: "https://demo.example/high.mp4" }
sharedCameras { id: 9 settings {} mode: SECURITY available: false }
)";
    // protoc encodes the text independently of the generated classes, so an error shared by our
    // writer and reader cannot hide.
    const ProtocResult enc = protoc({"--encode=nimbora.CameraList"}, text);
    ASSERT_EQ(enc.exitCode, 0) << enc.err;

    nimbora::CameraList list;
    ASSERT_TRUE(list.ParseFromString(enc.out));
    ASSERT_EQ(list.cameras_size(), 1);
    const nimbora::Camera &cam = list.cameras(0);
    EXPECT_EQ(cam.id(), 1042u);
    EXPECT_EQ(cam.mode(), nimbora::Camera::EVENT);
    // 0.25 is exact in binary, so plain equality holds.
    EXPECT_EQ(cam.settings().speaker(), 0.25f);
    EXPECT_EQ(cam.settings().about().ipaddress(), "192.168.1.20");
    EXPECT_EQ(cam.settings().orientation(), nimbora::Camera_Settings::WALL_SIDES_INVERTED);
    EXPECT_EQ(cam.settings().infrared().deadzone_max(), 300.0f);
    EXPECT_TRUE(cam.camera_plan().trial());
    // A field explicitly sent as false is present, unlike one left out.
    EXPECT_TRUE(cam.camera_plan().plan().has_is_custom());
    EXPECT_EQ(cam.camera_plan().plan().cost(), "4.99");
    // The largest uint64 would be damaged by any detour through a signed or floating type.
    EXPECT_EQ(cam.camera_status().currentinstalldate(), UINT64_MAX);
    EXPECT_EQ(cam.camera_status().state(), nimbora::Camera_CameraFotaStatus::UPDATE_AVAILABLE);
    EXPECT_EQ(cam.camera_status().downloaderror(), nimbora::Camera_CameraFotaStatus::NETWORK_CONNECTION_ERROR);
    EXPECT_FALSE(cam.camera_status().has_upgradeerror());
    ASSERT_EQ(cam.permission_size(), 2);
    EXPECT_EQ(cam.permission(0), nimbora::Camera::YOUTUBE_STREAMING);
    ASSERT_EQ(cam.share_size(), 2);
    EXPECT_EQ(cam.share(0).permission(0), nimbora::Camera::TWO_WAY_TALK);
    EXPECT_EQ(cam.share(1).name(), "Bo");
    EXPECT_EQ(list.publiccameras(0).video_url(), "https://demo.example/high.mp4");
    ASSERT_EQ(list.sharedcameras_size(), 1);
    EXPECT_FALSE(list.sharedcameras(0).available());
    EXPECT_TRUE(list.sharedcameras(0).has_available());

    // And back: protoc reads our bytes as the same text.
    const ProtocResult dec = protoc({"--decode=nimbora.CameraList"}, list.SerializeAsString());
    ASSERT_EQ(dec.exitCode, 0) << dec.err;
    // The original bytes are decoded as well, because protoc lays text out in its own way and the
    // result would not match the handwritten input.
    const ProtocResult again = protoc({"--decode=nimbora.CameraList"}, enc.out);
    EXPECT_EQ(dec.out, again.out);
}

TEST(CloudProtoWire, ProtocDecodesWhatWeSerialise)
{
    nimbora::CameraList list;
    nimbora::Camera *cam = list.add_cameras();
    cam->set_id(5);
    // Called for its effect alone: it marks the required settings as present, which prints as an
    // empty block.
    cam->mutable_settings();
    cam->set_mode(nimbora::Camera::EVENT);
    cam->set_available(true);
    cam->add_permission(nimbora::Camera::TWO_WAY_TALK);
    nimbora::PublicCamera *demo = list.add_publiccameras();
    demo->set_id(1);
    demo->set_title("t");

    const ProtocResult dec = protoc({"--decode=nimbora.CameraList"}, list.SerializeAsString());
    ASSERT_EQ(dec.exitCode, 0) << dec.err;
    EXPECT_EQ(dec.out,
              "cameras {\n"
              "  id: 5\n"
              "  settings {\n"
              "  }\n"
              "  mode: EVENT\n"
              "  available: true\n"
              "  permission: TWO_WAY_TALK\n"
              "}\n"
              "publicCameras {\n"
              "  id: 1\n"
              "  title: \"t\"\n"
              "}\n");

    nimbora::Network net;
    net.set_level(-70);
    net.set_frequency(5180);
    // Calls runProtoc directly because raw decoding takes no schema file, which the helper would
    // add.
    const ProtocResult raw = runProtoc(QStringLiteral(ZD_PROTOC), {"--decode_raw"}, net.SerializeAsString());
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    // Fields come out by number, although level was set first. Without the schema -70 is shown as
    // 2 to the power of 64 minus 70; the typed decode below restores the sign.
    EXPECT_EQ(raw.out, "5: 5180\n6: 18446744073709551546\n");
    const ProtocResult typed = protoc({"--decode=nimbora.Network"}, net.SerializeAsString());
    EXPECT_EQ(typed.out, "frequency: 5180\nlevel: -70\n");
}
