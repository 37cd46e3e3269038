// The camera's RPC messages on the wire: exact bytes of what the program
// sends, what a reply keeps when it is incomplete or out of range, and what
// Debian's protoc makes of the same bytes.

#include "camapi/proto/ac_common.pb.h"
#include "camapi/proto/camera.pb.h"
#include "camapi/proto/camera_common.pb.h"
#include "camapi/proto/common.pb.h"
#include "camapi/proto/facade.pb.h"
#include "camapi/proto/fota.pb.h"
#include "camapi/proto/light.pb.h"
#include "camapi/proto/system.pb.h"
#include "camapi/proto/wifi.pb.h"
#include "camapi/proto/wifi_common.pb.h"
#include "support/ProtoTestKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace pb = google::protobuf;
using namespace zdtest::proto;

namespace {

// The names the callers write.
static_assert(std::is_same_v<ZelvoRPC::Camera::Settings, ZelvoRPC::Camera_Settings>);
// The nested name is an alias for the longer constant at namespace level, so both spellings stay
// interchangeable.
static_assert(ZelvoRPC::StartAccessPointResponse::ERROR_CHANNEL
              == ZelvoRPC::StartAccessPointResponse_Result_ERROR_CHANNEL);
// Result in fota.proto is declared at file level, so its constants sit directly in the ZelvoRPC
// namespace without a message name.
static_assert(ZelvoRPC::SUCCESS == 1 && ZelvoRPC::ERROR_UNKNOWN == 200);
// Both enums list SECURITY and EVENT with the same numbers yet are separate types, so a mode read
// from Camera needs a cast before it can go into an update request.
static_assert(!std::is_same_v<ZelvoRPC::Camera_Mode, ZelvoRPC::UpdateCameraRequest_Mode>);

// Runs protoc on one of the schemas. With --decode the input is wire bytes, with --encode it is
// text format.
ProtocResult protoc(const QString &file, const QStringList &args, const std::string &input)
{
    // The schema directory is the import root, so "wifi_common.proto" inside camera.proto
    // resolves, and the file argument must lie beneath it.
    QStringList all{QStringLiteral("--proto_path=" ZD_CAM_PROTO_DIR)};
    all << args << QStringLiteral(ZD_CAM_PROTO_DIR "/") + file;
    return runProtoc(QStringLiteral(ZD_PROTOC), all, input);
}

// Gives the four bytes of a fixed32 field without its tag: 0.5f is 0x3F000000 and becomes 00 00 00
// 3F.
std::string floatBytes(float v)
{
    char b[4];
    std::memcpy(b, &v, 4); // little-endian host, as on the wire
    return std::string(b, 4);
}

} // namespace

TEST(CamProtoWire, FirmwareStatus)
{
    ZelvoRPC::GetStatusResponse st;
    // The smallest complete reply. A tag is number * 8 + wire type, so 08 is field 1 and 30 (48)
    // is field 6, both varints: result 1, state 0.
    ASSERT_TRUE(st.ParseFromString(bytes({0x08, 0x01, 0x30, 0x00})));
    EXPECT_TRUE(st.IsInitialized());
    EXPECT_EQ(st.result(), ZelvoRPC::SUCCESS);
    EXPECT_EQ(st.state(), ZelvoRPC::GetStatusResponse::NO_UPDATE);
    EXPECT_EQ(st.currentversion(), "");
    EXPECT_EQ(st.currentinstalldate(), 0u);
    EXPECT_FALSE(st.has_downloaderror());
    EXPECT_FALSE(st.has_upgradeerror());
    // An unset enum reads as its first listed value, here 100 and not 0. Only the has_ calls above
    // tell an absent error from a real UNKNOWN.
    EXPECT_EQ(st.downloaderror(), ZelvoRPC::GetStatusResponse::UNKNOWN);

    // Values outside the enums: required ones spoil the reply, and every one
    // of them is kept and written back.
    struct Case {
        std::string body;
        // Expected both from the parse and from IsInitialized afterwards.
        bool initialised;
        // The field whose value lies outside its enum and must turn up among the unknown fields.
        int number;
        uint64_t kept;
    };
    // The values sit at the edges: state 6 is one past UPGRADE_FAILED, 0x6E is 110, one past the
    // last Error, and 0x63 is 99, one before the first. 0x66 is 102, which is a member of Error
    // but not of Result.
    const Case cases[] = {
        {bytes({0x08, 0x01, 0x30, 0x06}), false, 6, 6},
        {bytes({0x08, 0x00, 0x30, 0x00}), false, 1, 0},
        {bytes({0x08, 0x02, 0x30, 0x00}), false, 1, 2},
        {bytes({0x08, 0x66, 0x30, 0x00}), false, 1, 102},
        {bytes({0x08, 0x01, 0x30, 0x00, 0x38, 0x6E}), true, 7, 110},
        {bytes({0x08, 0x01, 0x30, 0x00, 0x40, 0x63}), true, 8, 99},
    };
    // Parsing a message that lacks a required field makes protobuf log an error, and several
    // parses from here on do so intentionally.
    LogCapture quiet;
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(c.body));
        ZelvoRPC::GetStatusResponse r;
        EXPECT_EQ(r.ParseFromString(c.body), c.initialised);
        EXPECT_EQ(r.IsInitialized(), c.initialised);
        EXPECT_EQ(unknownVarints(r, c.number), std::vector<uint64_t>{c.kept});
        // Only the length is compared, because unknown fields are written after the known ones: 08
        // 00 30 00 comes back as 30 00 08 00.
        EXPECT_EQ(r.SerializePartialAsString().size(), c.body.size());
    }
    ZelvoRPC::GetStatusResponse r;
    r.ParseFromString(bytes({0x08, 0x01, 0x30, 0x06}));
    // Here the unknown field was last already, so the bytes can be compared in full. The partial
    // form is used because state counts as missing.
    EXPECT_EQ(hex(r.SerializePartialAsString()), "08 01 30 06");
    EXPECT_FALSE(r.has_state());
    EXPECT_EQ(r.InitializationErrorString(), "state");

    ZelvoRPC::UpgradeResponse up;
    up.set_result(ZelvoRPC::ERROR_UNKNOWN);
    // 200 needs two varint bytes: the low seven bits, 0x48, with the continuation bit give C8, and
    // the remaining bit gives 01.
    EXPECT_EQ(hex(up.SerializeAsString()), "08 C8 01");
    ASSERT_TRUE(up.ParseFromString(bytes({0x08, 0x01})));
    EXPECT_FALSE(up.has_message());
    EXPECT_FALSE(up.ParseFromString(std::string())) << "every fota reply has a required field";

    // A reply cut short fails; what came before the cut stays readable.
    const std::string cut = bytes({0x08, 0x01, 0x30, 0x02, 0x2A, 0x05, '2', '.', '1'});
    ZelvoRPC::GetStatusResponse partial;
    // 2A announces five bytes for field 5 and only three follow.
    EXPECT_FALSE(partial.ParseFromString(cut));
    EXPECT_EQ(partial.state(), ZelvoRPC::GetStatusResponse::DOWNLOADING);
    // The cut falls inside a varint this time: 80 says that another byte follows, and there is
    // none.
    EXPECT_FALSE(partial.ParseFromString(bytes({0x08, 0x01, 0x30, 0x02, 0x20, 0x80})));
    EXPECT_EQ(partial.state(), ZelvoRPC::GetStatusResponse::DOWNLOADING);

    ZelvoRPC::GetStatusRequest req;
    // Setting a field marks it present even when the value is empty, so the tag and a zero length
    // are still sent.
    req.set_password("");
    EXPECT_EQ(hex(req.SerializeAsString()), "0A 00");

    // st still holds result and state from the first parse, so it can be serialised as a complete
    // message.
    st.set_currentinstalldate(uint64_t(1) << 63);
    const std::string body = st.SerializeAsString();
    // Bit 63 makes the longest varint: nine bytes of 80 carry 63 zero bits, and a tenth byte 01
    // carries the top one.
    EXPECT_NE(hex(body).find("20 80 80 80 80 80 80 80 80 80 01"), std::string::npos);
    ZelvoRPC::GetStatusResponse back;
    ASSERT_TRUE(back.ParseFromString(body));
    EXPECT_EQ(back.currentinstalldate(), uint64_t(1) << 63);
}

TEST(CamProtoWire, CameraService)
{
    ZelvoRPC::UpdateCameraRequest upd;
    EXPECT_EQ(upd.indexofparametersets(), 4u);
    EXPECT_FALSE(upd.has_indexofparametersets());
    EXPECT_EQ(upd.mode(), ZelvoRPC::UpdateCameraRequest::SECURITY);
    upd.set_password("");
    EXPECT_EQ(hex(upd.SerializeAsString()), "0A 00") << "an unset default is not sent";
    upd.set_mode(ZelvoRPC::UpdateCameraRequest::EVENT);
    EXPECT_EQ(hex(upd.SerializeAsString()), "0A 00 38 02");
    upd.set_indexofparametersets(7);
    upd.Clear();
    // Clear goes back to the declared default of 4, not to 0.
    EXPECT_EQ(upd.indexofparametersets(), 4u);
    for (int v : {-1, 0, 3})
        EXPECT_FALSE(ZelvoRPC::UpdateCameraRequest_Mode_IsValid(v) || ZelvoRPC::Camera_Mode_IsValid(v)) << v;
    for (int v : {1, 2})
        EXPECT_TRUE(ZelvoRPC::UpdateCameraRequest_Mode_IsValid(v) && ZelvoRPC::Camera_Mode_IsValid(v)) << v;

    ZelvoRPC::Camera_Settings settings;
    EXPECT_EQ(settings.indexofparametersets(), 4u);
    EXPECT_FALSE(settings.IsInitialized());
    // Names appear as spelled in the schema, though the accessors are lower case. The optional
    // fields are not listed.
    EXPECT_EQ(settings.InitializationErrorString(), "microphone, gyroscope, sleep, speaker, timezone");

    // Number 4 of Camera is not declared: kept and written back unchanged.
    const std::string settingsBody =
        bytes({0x08, 0x01, 0x10, 0x00, 0x18, 0x00, 0x25}) + floatBytes(0.5f) + bytes({0x2A, 0x00});
    // Settings take 7 + 4 + 2 = 13 bytes, so one length byte is enough; from 128 on it would need
    // two.
    const std::string camBody = bytes({0x0A, static_cast<int>(settingsBody.size())}) + settingsBody
        + bytes({0x10, 0x02}) + bytes({0x22, 0x02, 'z', 'z'});
    ZelvoRPC::Camera cam;
    ASSERT_TRUE(cam.ParseFromString(camBody)) << cam.InitializationErrorString();
    EXPECT_EQ(cam.mode(), ZelvoRPC::Camera::EVENT);
    EXPECT_EQ(cam.settings().speaker(), 0.5f);
    EXPECT_EQ(cam.GetReflection()->GetUnknownFields(cam).field_count(), 1);
    // The full comparison works because the known fields come in number order and the unknown one
    // is last.
    EXPECT_EQ(hex(cam.SerializeAsString()), hex(camBody));

    ZelvoRPC::GetPreviewRequest preview;
    preview.set_password("");
    EXPECT_FALSE(preview.IsInitialized());
    preview.set_index(0);
    EXPECT_EQ(hex(preview.SerializeAsString()), "0A 00 10 00");

    ZelvoRPC::StartLiveStreamResponse live;
    // solutions is a plain uint32, so the SOLUTION constants can be combined (5 is 1 + 4), and 16,
    // which no constant covers, is accepted too.
    for (uint32_t solutions : {5u, 16u}) {
        ASSERT_TRUE(live.ParseFromString(bytes({0x08, 0x01, 0x30, static_cast<int>(solutions)})));
        EXPECT_EQ(live.solutions(), solutions);
    }
    LogCapture quiet;
    // 0x67 is 103, which this Result does not list, so the required field counts as missing.
    EXPECT_FALSE(live.ParseFromString(bytes({0x08, 0x67})));
    EXPECT_EQ(unknownVarints(live, 1), std::vector<uint64_t>{103});

    ZelvoRPC::StopLiveStreamResponse stopped;
    EXPECT_TRUE(stopped.ParseFromString(std::string()));

    // A listed network without SSID spoils the whole camera reply.
    ZelvoRPC::GetCameraResponse reply;
    ASSERT_TRUE(reply.ParseFromString(bytes({0x0A}) + std::string(1, char(camBody.size())) + camBody));
    // mutable_wifi creates the optional part. Once present, its required fields count towards the
    // whole reply.
    reply.mutable_wifi()->add_networks()->set_level(-40);
    EXPECT_FALSE(reply.IsInitialized());
    EXPECT_EQ(reply.InitializationErrorString(), "wifi.networks[0].SSID");
}

TEST(CamProtoWire, WifiAndIdentity)
{
    ZelvoRPC::WifiResponse list;
    EXPECT_TRUE(list.ParseFromString(std::string()));
    EXPECT_EQ(list.networks_size(), 0);

    ZelvoRPC::WifiNetwork net;
    net.set_ssid("a");
    net.set_level(-70);
    net.set_timestamp(int64_t(1) << 40);
    // A negative int32 is sign-extended to 64 bits and takes ten bytes. The 14 bytes compared
    // print as 14 * 3 - 1 = 41 characters; the timestamp after them is left out.
    EXPECT_EQ(hex(net.SerializeAsString()).substr(0, 41), "0A 01 61 20 BA FF FF FF FF FF FF FF FF 01");
    ZelvoRPC::WifiNetwork netBack;
    ASSERT_TRUE(netBack.ParseFromString(net.SerializeAsString()));
    EXPECT_EQ(netBack.level(), -70);
    EXPECT_EQ(netBack.timestamp(), int64_t(1) << 40);

    ZelvoRPC::WifiConnectRequest connect;
    connect.set_password("p");
    connect.mutable_network()->set_ssid("x");
    connect.set_networkpassword("");
    // The network is nested as 12 03 (field 2, three bytes) around its own 0A 01 78.
    EXPECT_EQ(hex(connect.SerializeAsString()), "0A 01 70 12 03 0A 01 78 1A 00");

    LogCapture quiet;
    ZelvoRPC::StartAccessPointResponse ap;
    // 0x68 is 104, one past ERROR_CHANNEL; 0x67, which is 103, is accepted below.
    EXPECT_FALSE(ap.ParseFromString(bytes({0x08, 0x68})));
    EXPECT_EQ(unknownVarints(ap, 1), std::vector<uint64_t>{104});
    EXPECT_TRUE(ap.ParseFromString(bytes({0x08, 0x67})));
    ZelvoRPC::StopAccessPointResponse stop;
    // An unset result already reads as SUCCESS, so the value means nothing until the reply is
    // known to be complete.
    EXPECT_EQ(stop.result(), ZelvoRPC::StopAccessPointResponse::SUCCESS);

    // result is field 2 and alone decides.
    ZelvoRPC::GetCameraIdResponse id;
    ASSERT_TRUE(id.ParseFromString(bytes({0x10, 0x01})));
    EXPECT_FALSE(id.has_cameraid());
    EXPECT_EQ(id.cameraid(), 0u);
    // The parse fails over result 103, yet cameraId 42 was read and stays available.
    EXPECT_FALSE(id.ParseFromString(bytes({0x08, 0x2A, 0x10, 0x67})));
    EXPECT_EQ(id.cameraid(), 42u);
    EXPECT_EQ(unknownVarints(id, 2), std::vector<uint64_t>{103});

    ZelvoRPC::SetPasswordResponse none;
    EXPECT_TRUE(none.ParseFromString(std::string()));
    EXPECT_EQ(none.SerializeAsString(), "");

    ZelvoRPC::ConnectAndGetCameraIdAndSetPasswordRequest facade;
    facade.set_password("");
    *facade.mutable_wificonnectrequest() = connect;
    facade.mutable_getcameraidrequest()->set_password("");
    facade.mutable_getcameraidrequest()->set_cloudlogin("me@example.com");
    facade.mutable_setpasswordrequest()->set_password("");
    facade.mutable_setpasswordrequest()->set_newpassword("n");
    // The error names the path to the missing field inside the nested message.
    EXPECT_EQ(facade.InitializationErrorString(), "getCameraIdRequest.cloudPassword");
    facade.mutable_getcameraidrequest()->set_cloudpassword("");
    EXPECT_TRUE(facade.IsInitialized()) << "an empty string counts as set";

    ZelvoRPC::ConnectAndGetCameraIdAndSetPasswordResponse facadeReply;
    EXPECT_TRUE(facadeReply.ParseFromString(bytes({0x0A, 0x02, 0x08, 0x01})));
    // Merely touching the optional part creates it, and its own required result is then missing.
    facadeReply.mutable_getcameraidresponse();
    EXPECT_FALSE(facadeReply.IsInitialized());

    // The empty answer keeps what it does not know and writes it back.
    ZelvoRPC::VoidResponse v;
    EXPECT_TRUE(v.ParseFromString(std::string()));
    EXPECT_TRUE(v.ParseFromString(bytes({0x08, 0x05, 0x12, 0x01, 'q'})));
    EXPECT_EQ(hex(v.SerializeAsString()), "08 05 12 01 71");
}

TEST(CamProtoWire, SystemStatus)
{
    ZelvoRPC::SystemStatusResponse st;
    st.set_illuminance(120.5f);
    st.set_irledon(false);
    st.set_cputemperature(50);
    st.set_cpuload(0.25f);
    st.set_cpufrequency(1.2e9f);
    st.set_intstoragetotal(uint64_t(1) << 35);
    st.set_intstorageavailable(5);
    st.set_datetime(uint64_t(1) << 33);
    st.set_timezone("Europe/Paris");
    EXPECT_EQ(st.timesyncmode(), ZelvoRPC::SystemStatusResponse::NITZ);
    EXPECT_FALSE(st.IsInitialized()) << "timeSyncMode is required";
    // Taken just before the last field is set, so that the difference to the full body is that
    // field alone.
    const std::string withoutMode = st.SerializePartialAsString();
    st.set_timesyncmode(ZelvoRPC::SystemStatusResponse::NITZ);
    const std::string body = st.SerializeAsString();
    // Fields are written in number order and 14 is the highest, so its bytes come last: 14 * 8 =
    // 112 = 0x70.
    EXPECT_EQ(hex(body.substr(withoutMode.size())), "70 00") << "an explicit 0 counts";

    ZelvoRPC::SystemStatusResponse back;
    ASSERT_TRUE(back.ParseFromString(body));
    EXPECT_EQ(back.illuminance(), 120.5f);
    EXPECT_FALSE(back.irledon());
    EXPECT_EQ(back.intstoragetotal(), uint64_t(1) << 35);
    EXPECT_FALSE(back.has_wifirssi());
    EXPECT_EQ(back.stitchinginfo(), "");
    LogCapture quiet;
    EXPECT_FALSE(back.ParseFromString(withoutMode));
    // 3 lies past NONE, so it goes to the unknown fields and timeSyncMode is still missing.
    EXPECT_FALSE(back.ParseFromString(withoutMode + bytes({0x70, 0x03})));

    // The two failed parses replaced the content of back, so it is filled again before being
    // changed and sent.
    back.ParseFromString(body);
    back.set_wifirssi(-55);
    ZelvoRPC::SystemStatusResponse again;
    ASSERT_TRUE(again.ParseFromString(back.SerializeAsString()));
    EXPECT_EQ(again.wifirssi(), -55);

    ZelvoRPC::SystemStatusRequest req;
    req.set_password("pw");
    EXPECT_EQ(hex(req.SerializeAsString()), "0A 02 70 77");
}

TEST(CamProtoWire, LightSettings)
{
    ZelvoRPC::GetSettingsResponse got;
    got.set_autoenabled(true);
    got.set_irledenabled(false);
    got.set_daythreshold(12.5f);
    got.set_nightthreshold(3.0f);
    // 1D and 25 are fields 3 and 4 with wire type 5. 12.5 is 0x41480000 and 3.0 is 0x40400000,
    // both low byte first.
    EXPECT_EQ(hex(got.SerializeAsString()), "08 01 10 00 1D 00 00 48 41 25 00 00 40 40");
    ZelvoRPC::GetSettingsResponse back;
    ASSERT_TRUE(back.ParseFromString(got.SerializeAsString()));
    EXPECT_EQ(back.daythreshold(), 12.5f);
    EXPECT_FALSE(back.irledenabled());

    ZelvoRPC::SetSettingsRequest set;
    set.set_password("secret");
    set.set_autoenabled(false);
    set.set_ledstatus(true);
    set.set_daythreshold(400);
    set.set_nightthreshold(1);
    const std::string sent = set.SerializeAsString();
    // The fixed part is 2 for the password's tag and length, 2 * 2 for the bools and 2 * 5 for the
    // floats; "secret" adds 6.
    EXPECT_EQ(sent.size(), 16u + 6u);
    // Offset 8 is just past the password field.
    EXPECT_EQ(hex(sent.substr(8, 4)), "10 00 18 01");

    // dayThreshold as a varint goes aside; the reply is then incomplete.
    LogCapture quiet;
    // 18 is field 3 as a varint, where a float would have the tag 1D. A known number with the
    // wrong wire type is treated as unknown.
    EXPECT_FALSE(back.ParseFromString(bytes({0x08, 0x01, 0x10, 0x01, 0x18, 0x05, 0x25}) + floatBytes(1)));
    EXPECT_FALSE(back.has_daythreshold());
    EXPECT_EQ(unknownVarints(back, 3), std::vector<uint64_t>{5});

    // Of the eight replies only the two empty ones are complete when empty.
    const pb::FileDescriptor *file = ZelvoRPC::SetAutoResponse::descriptor()->file();
    int complete = 0;
    // This walks the requests too; they fail on an empty body because of their required password.
    for (int i = 0; i < file->message_type_count(); ++i) {
        const pb::Descriptor *d = file->message_type(i);
        std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
        if (m->ParseFromString(std::string())) {
            ++complete;
            EXPECT_TRUE(d->name() == "SetAutoResponse" || d->name() == "SetIrLedResponse") << d->name();
        }
    }
    EXPECT_EQ(complete, 2);
}

TEST(CamProtoWire, ProtocIsThePeer)
{
    const ProtocResult status =
        protoc("fota.proto", {"--decode=ZelvoRPC.GetStatusResponse"}, bytes({0x08, 0x01, 0x30, 0x00}));
    ASSERT_EQ(status.exitCode, 0) << status.err;
    // The zero state is printed because it was present in the bytes.
    EXPECT_EQ(status.out, "result: SUCCESS\nstate: NO_UPDATE\n");

    const ProtocResult enc = protoc("camera.proto", {"--encode=ZelvoRPC.GetCameraResponse"}, R"(
camera {
  settings { microphone: true gyroscope: false sleep: false speaker: 0.75 timezone: "Asia/Tokyo" ssid: "cam" }
  mode: EVENT
  title: "Porch"
  cameraId: 31
  ip: "192.168.0.9"
}
wifi { networks { SSID: "home" level: -61 frequency: 2412 } apMode: true }
)");
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    ZelvoRPC::GetCameraResponse reply;
    ASSERT_TRUE(reply.ParseFromString(enc.out));
    EXPECT_EQ(reply.camera().title(), "Porch");
    EXPECT_EQ(reply.camera().mode(), ZelvoRPC::Camera::EVENT);
    EXPECT_EQ(reply.camera().settings().speaker(), 0.75f);
    // The text above does not set this field, so the 4 is filled in on the reading side.
    EXPECT_EQ(reply.camera().settings().indexofparametersets(), 4u);
    EXPECT_EQ(reply.wifi().networks(0).level(), -61);

    ZelvoRPC::SetSettingsRequest set;
    set.set_password("pw");
    set.set_autoenabled(false);
    set.set_ledstatus(true);
    set.set_daythreshold(12.5f);
    set.set_nightthreshold(2);
    const ProtocResult dec = protoc("light.proto", {"--decode=ZelvoRPC.SetSettingsRequest"}, set.SerializeAsString());
    ASSERT_EQ(dec.exitCode, 0) << dec.err;
    // The names and the order come from the schema, so swapped numbers or types between the
    // generated code and light.proto would show here.
    EXPECT_EQ(dec.out,
              "password: \"pw\"\nautoEnabled: false\nledStatus: true\ndayThreshold: 12.5\nnightThreshold: 2\n");
}
