// The camera's RPC schemas as registered in the generated pool, checked
// against the camera's interface tables. No generated class is used here on
// purpose: every file, the never-called facade included, must be registered
// at start-up without any of its classes being touched.

#include "support/ProtoTestKit.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace pb = google::protobuf;
using namespace zdtest::proto;

namespace {

// The argument has to be a string literal, because the line is built by joining adjacent literals,
// both inside the macro and with the strings around it in the table.
// ZD_OPTIONS("LightServiceNamespace") yields one line, options java_outer_classname:
// "LightServiceNamespace" cc_generic_services: true java_generic_services: true, plus its newline.
// That newline is needed here since the raw string that follows starts straight with a message or
// service line. Files that declare no service carry the same two service options, so one macro
// fits the whole table.
#define ZD_OPTIONS(outer)                                                                                              \
    "options java_outer_classname: \"" outer "\" cc_generic_services: true java_generic_services: true\n"

// Fields in declaration order, then nested messages, then nested enums;
// then file-level enums and the service with its rpcs by index.
const std::map<std::string, std::string> kSchemas = {
    {"common.proto",
     "file common.proto package ZelvoRPC syntax proto2\n" ZD_OPTIONS("CommonServiceNamespace") R"(message VoidResponse
)"},
    {"wifi_common.proto",
     "file wifi_common.proto package ZelvoRPC syntax proto2\n" ZD_OPTIONS(
         "WifiCommonServiceNamespace") R"(message WifiNetwork
  1 required string SSID
  2 optional string BSSID
  3 optional string capabilities
  4 optional int32 level
  5 optional int32 frequency
  6 optional int64 timestamp
message WifiResponse
  1 repeated ZelvoRPC.WifiNetwork networks
  2 optional bool apMode
message WifiConnectRequest
  1 required string password
  2 required ZelvoRPC.WifiNetwork network
  3 required string networkPassword
message WifiConnectResponse
  1 required bool connected
  2 optional string ip
)"},
    {"wifi.proto",
     "file wifi.proto package ZelvoRPC syntax proto2\nimport wifi_common.proto\nimport common.proto\n" ZD_OPTIONS(
         "WifiServiceNamespace") R"(message WifiRequest
  1 required string password
  2 optional int32 timeout
message StartAccessPointRequest
  1 required string password
  2 optional string apSsid
  3 optional string apPassword
  4 optional int32 apChannel
message StartAccessPointResponse
  1 required ZelvoRPC.StartAccessPointResponse.Result result
  2 optional string apSsid
  3 optional string apPassword
  4 optional string message
  enum Result
    SUCCESS = 1
    ERROR_PASSWORD = 101
    ERROR_NOT_STARTED = 102
    ERROR_CHANNEL = 103
message StopAccessPointRequest
  1 required string password
message StopAccessPointResponse
  1 required ZelvoRPC.StopAccessPointResponse.Result result
  2 optional string message
  enum Result
    SUCCESS = 1
    ERROR_NOT_AP_MODE = 101
    ERROR_NOT_STOPPED = 102
service WifiService
  0 getWifiNetworks(ZelvoRPC.WifiRequest) ZelvoRPC.WifiResponse
  1 connectWifiNetwork(ZelvoRPC.WifiConnectRequest) ZelvoRPC.WifiConnectResponse
  2 startAccessPoint(ZelvoRPC.StartAccessPointRequest) ZelvoRPC.StartAccessPointResponse
  3 stopAccessPoint(ZelvoRPC.StopAccessPointRequest) ZelvoRPC.StopAccessPointResponse
  4 asyncConnectWifiNetwork(ZelvoRPC.WifiConnectRequest) ZelvoRPC.VoidResponse
  5 asyncStartAccessPoint(ZelvoRPC.StartAccessPointRequest) ZelvoRPC.VoidResponse
  6 asyncStopAccessPoint(ZelvoRPC.StopAccessPointRequest) ZelvoRPC.VoidResponse
)"},
    {"camera_common.proto",
     "file camera_common.proto package ZelvoRPC syntax proto2\n" ZD_OPTIONS(
         "CameraCommonServiceNamespace") R"(message GetCameraIdRequest
  1 required string password
  2 required string cloudLogin
  3 required string cloudPassword
  4 optional string timezone
message GetCameraIdResponse
  1 optional uint32 cameraId
  2 required ZelvoRPC.GetCameraIdResponse.Result result
  3 optional string message
  enum Result
    SUCCESS = 1
    ERROR_NETWORK = 101
    ERROR_SECURITY = 102
    ERROR_UNKNOWN = 200
)"},
    {"ac_common.proto",
     "file ac_common.proto package ZelvoRPC syntax proto2\n" ZD_OPTIONS(
         "AccessControlCommonServiceNamespace") R"(message SetPasswordRequest
  1 required string password
  2 required string newPassword
message SetPasswordResponse
)"},
    {"ac.proto",
     "file ac.proto package ZelvoRPC syntax proto2\nimport ac_common.proto\n" ZD_OPTIONS(
         "AccessControlServiceNamespace") R"(service AccessControlService
  0 setPassword(ZelvoRPC.SetPasswordRequest) ZelvoRPC.SetPasswordResponse
)"},
    {"facade.proto",
     "file facade.proto package ZelvoRPC syntax proto2\nimport wifi_common.proto\nimport camera_common.proto\nimport "
     "ac_common.proto\nimport common.proto\n" ZD_OPTIONS(
         "FacadeServiceNamespace") R"(message ConnectAndGetCameraIdAndSetPasswordRequest
  1 required string password
  2 required ZelvoRPC.WifiConnectRequest wifiConnectRequest
  3 required ZelvoRPC.GetCameraIdRequest getCameraIdRequest
  4 required ZelvoRPC.SetPasswordRequest setPasswordRequest
  5 optional uint32 interval
message ConnectAndGetCameraIdAndSetPasswordResponse
  1 required ZelvoRPC.WifiConnectResponse wifiConnectResponse
  2 optional ZelvoRPC.GetCameraIdResponse getCameraIdResponse
  3 optional ZelvoRPC.SetPasswordResponse setPasswordResponse
service FacadeService
  0 connectAndGetCameraIdAndSetPassword(ZelvoRPC.ConnectAndGetCameraIdAndSetPasswordRequest) ZelvoRPC.ConnectAndGetCameraIdAndSetPasswordResponse
  1 asyncConnectAndGetCameraIdAndSetPassword(ZelvoRPC.ConnectAndGetCameraIdAndSetPasswordRequest) ZelvoRPC.VoidResponse
)"},
    {"camera.proto",
     "file camera.proto package ZelvoRPC syntax proto2\nimport wifi_common.proto\nimport "
     "camera_common.proto\n" ZD_OPTIONS("CameraServiceNamespace") R"(message Camera
  1 required ZelvoRPC.Camera.Settings settings
  2 required ZelvoRPC.Camera.Mode mode
  3 optional string title
  5 optional uint32 cameraId
  6 optional string ip
  message Settings
    1 required bool microphone
    2 required bool gyroscope
    3 required bool sleep
    4 required float speaker
    5 required string timezone
    6 optional string ssid
    7 optional bool apMode
    8 optional string apPassword
    9 optional int32 apChannel
    10 optional uint32 indexOfParameterSets = 4
  enum Mode
    SECURITY = 1
    EVENT = 2
message GetCameraRequest
  1 required string password
  2 optional int32 timeout
message GetCameraResponse
  1 required ZelvoRPC.Camera camera
  2 optional ZelvoRPC.WifiResponse wifi
message UpdateCameraRequest
  1 required string password
  2 optional string timezone
  3 optional bool microphone
  4 optional bool gyroscope
  5 optional bool sleep
  6 optional float speaker
  7 optional ZelvoRPC.UpdateCameraRequest.Mode mode
  8 optional uint32 indexOfParameterSets = 4
  enum Mode
    SECURITY = 1
    EVENT = 2
message UpdateCameraResponse
  1 required ZelvoRPC.UpdateCameraResponse.Result result
  2 optional string message
  enum Result
    SUCCESS = 1
    ERROR_STREAMING_CLOUD = 101
    ERROR_UNKNOWN = 200
message StartLiveStreamRequest
  1 required string password
  2 optional string ssid
  3 optional bool solution_ap
message StartLiveStreamResponse
  1 required ZelvoRPC.StartLiveStreamResponse.Result result
  2 optional string ssid
  3 optional string password
  4 optional string url
  5 optional string message
  6 optional uint32 solutions
  enum Result
    SUCCESS = 1
    ERROR_SOLUTION = 100
    ERROR_HOTSPOT = 101
    ERROR_NO_IP = 102
    ERROR_UNKNOWN = 200
  enum SOLUTION
    CAMERA_CREATE_ACCESS_POINT = 1
    CONFIGURE_CAMERA_NETWORK = 2
    CONFIGURE_CLIENT_NETWORK = 4
    CONFIGURE_CAMERA_EVENTS_MODE = 8
message StopLiveStreamRequest
  1 required string password
message StopLiveStreamResponse
message GetPreviewRequest
  1 required string password
  2 required uint32 index
message GetPreviewResponse
  1 required ZelvoRPC.GetPreviewResponse.Result result
  2 optional string url
  enum Result
    SUCCESS = 1
    ERROR_NO_IP = 100
    ERROR_UNKNOWN = 200
service CameraService
  0 getCameraId(ZelvoRPC.GetCameraIdRequest) ZelvoRPC.GetCameraIdResponse
  1 getCamera(ZelvoRPC.GetCameraRequest) ZelvoRPC.GetCameraResponse
  2 updateCamera(ZelvoRPC.UpdateCameraRequest) ZelvoRPC.UpdateCameraResponse
  3 startLiveStream(ZelvoRPC.StartLiveStreamRequest) ZelvoRPC.StartLiveStreamResponse
  4 stopLiveStream(ZelvoRPC.StopLiveStreamRequest) ZelvoRPC.StopLiveStreamResponse
  5 getPreview(ZelvoRPC.GetPreviewRequest) ZelvoRPC.GetPreviewResponse
)"},
    {"system.proto",
     "file system.proto package ZelvoRPC syntax proto2\nimport common.proto\n" ZD_OPTIONS(
         "SystemServiceNamespace") R"(message SystemStatusRequest
  1 required string password
  2 optional bool includeStitchingInfo
message SystemStatusResponse
  1 required float illuminance
  2 required bool irLedOn
  3 required float cpuTemperature
  4 required float cpuLoad
  5 required float cpuFrequency
  6 optional int32 wifiRssi
  7 required uint64 intStorageTotal
  8 required uint64 intStorageAvailable
  9 optional uint64 extStorageTotal
  10 optional uint64 extStorageAvailable
  11 optional string stitchingInfo
  12 required uint64 dateTime
  13 required string timezone
  14 required ZelvoRPC.SystemStatusResponse.TimeSyncMode timeSyncMode
  enum TimeSyncMode
    NITZ = 0
    NTP = 1
    NONE = 2
message RebootRequest
  1 required string password
  2 optional uint32 delay
service SystemService
  0 getStatus(ZelvoRPC.SystemStatusRequest) ZelvoRPC.SystemStatusResponse
  1 reboot(ZelvoRPC.RebootRequest) ZelvoRPC.VoidResponse
)"},
    {"light.proto",
     "file light.proto package ZelvoRPC syntax proto2\n" ZD_OPTIONS("LightServiceNamespace") R"(message SetAutoRequest
  1 required string password
  2 required bool enabled
message SetAutoResponse
message IsAutoEnabledRequest
  1 required string password
message IsAutoEnabledResponse
  1 required bool enabled
message SetIrLedRequest
  1 required string password
  2 required bool ledStatus
message SetIrLedResponse
message IsIrLedEnabledRequest
  1 required string password
message IsIrLedEnabledResponse
  1 required bool enabled
message GetThresholdRequest
  1 required string password
  2 required bool day
message GetThresholdResponse
  1 required float threshold
message SetThresholdRequest
  1 required string password
  2 required float day
  3 required float night
message SetThresholdResponse
  1 required bool applied
message SetSettingsRequest
  1 required string password
  2 required bool autoEnabled
  3 required bool ledStatus
  4 required float dayThreshold
  5 required float nightThreshold
message SetSettingsResponse
  1 required bool applied
message GetSettingsRequest
  1 required string password
message GetSettingsResponse
  1 required bool autoEnabled
  2 required bool irLedEnabled
  3 required float dayThreshold
  4 required float nightThreshold
service LightService
  0 setAuto(ZelvoRPC.SetAutoRequest) ZelvoRPC.SetAutoResponse
  1 isAutoEnabled(ZelvoRPC.IsAutoEnabledRequest) ZelvoRPC.IsAutoEnabledResponse
  2 setIrLed(ZelvoRPC.SetIrLedRequest) ZelvoRPC.SetIrLedResponse
  3 isIrLedEnabled(ZelvoRPC.IsIrLedEnabledRequest) ZelvoRPC.IsIrLedEnabledResponse
  4 getThreshold(ZelvoRPC.GetThresholdRequest) ZelvoRPC.GetThresholdResponse
  5 setThreshold(ZelvoRPC.SetThresholdRequest) ZelvoRPC.SetThresholdResponse
  6 setSettings(ZelvoRPC.SetSettingsRequest) ZelvoRPC.SetSettingsResponse
  7 getSettings(ZelvoRPC.GetSettingsRequest) ZelvoRPC.GetSettingsResponse
)"},
    {"fota.proto",
     "file fota.proto package ZelvoRPC syntax proto2\n" ZD_OPTIONS("FotaServiceNamespace") R"(message GetStatusRequest
  1 required string password
message GetStatusResponse
  1 required ZelvoRPC.Result result
  2 optional string message
  3 optional string currentVersion
  4 optional uint64 currentInstallDate
  5 optional string newVersion
  6 required ZelvoRPC.GetStatusResponse.State state
  7 optional ZelvoRPC.GetStatusResponse.Error downloadError
  8 optional ZelvoRPC.GetStatusResponse.Error upgradeError
  enum State
    NO_UPDATE = 0
    UPDATE_AVAILABLE = 1
    DOWNLOADING = 2
    READY_TO_UPGRADE = 3
    UPGRADING = 4
    UPGRADE_FAILED = 5
  enum Error
    UNKNOWN = 100
    NO_NETWORK = 101
    LOW_POWER = 102
    NO_UPDATE_PACKAGE = 103
    LOW_STORAGE = 104
    FAILED_CHECK_PACKAGE = 105
    NA = 106
    FAILED_MD5 = 107
    FAILED_CURRENT_VERSION = 108
    NETWORK_CONNECTION_ERROR = 109
message UpgradeRequest
  1 required string password
message UpgradeResponse
  1 required ZelvoRPC.Result result
  2 optional string message
enum Result
  SUCCESS = 1
  ERROR_INVALID_STATE = 101
  ERROR_UNKNOWN = 200
service FotaService
  0 getStatus(ZelvoRPC.GetStatusRequest) ZelvoRPC.GetStatusResponse
  1 upgrade(ZelvoRPC.UpgradeRequest) ZelvoRPC.UpgradeResponse
)"},
};

#undef ZD_OPTIONS

// Looks a file up by the name it was registered under, such as "wifi.proto", with no directory in
// front. The result is null when the pool knows no such file, so the tests assert on it before
// using it. The descriptor belongs to the pool and must not be deleted.
const pb::FileDescriptor *findFile(const std::string &name)
{
    // The generated pool knows the schemas that generated code registers during static
    // initialisation. Asking by name needs no generated class, so this works for a schema whose
    // classes the program never uses. Repeated lookups give the same pointer.
    return pb::DescriptorPool::generated_pool()->FindFileByName(name);
}

} // namespace

// Compares each schema as one block of text: describeFile renders the registered descriptor, and
// the result must equal the table entry to the character. A changed label, type, number, default,
// import or order thus shows up as a text difference. When editing the table, note that Camera has
// no field number 4, and that "= 4" after indexOfParameterSets is the field's default value, not
// its number.
TEST(CamProtoDescriptors, EveryFileMatchesTheCameraInterface)
{
    // A std::map keeps one entry per key, so a row copied without changing its file name would be
    // dropped silently and its schema never compared. The count catches that, and it keeps the
    // loop below from passing on an empty table.
    ASSERT_EQ(kSchemas.size(), 11u);
    // Iteration follows the map's key order, not the order of the table: ac.proto comes first and
    // ac_common.proto second, because '.' sorts before '_'. Failures are reported in that order
    // too.
    for (const auto &[name, expected] : kSchemas) {
        const pb::FileDescriptor *file = findFile(name);
        // Fatal, because describeFile below needs a descriptor to work on. Files later in key
        // order are then not checked in this run.
        ASSERT_NE(file, nullptr) << name << " is not registered in the generated pool";
        // Not fatal, so a schema that differs does not hide differences in the files after it.
        EXPECT_EQ(describeFile(file), expected) << name;
    }
}

// Takes its totals from the registered descriptors; the table supplies only the file names. If a
// schema and its table text were changed together, the text comparison would still pass, but a
// message, rpc or service added or removed would alter a number here.
TEST(CamProtoDescriptors, CountsAcrossTheElevenFiles)
{
    // Running totals over all the files, compared only after the loop has finished.
    int messages = 0, services = 0, methods = 0, fileEnums = 0;
    std::set<std::string> serviceNames;
    for (const auto &entry : kSchemas) {
        const pb::FileDescriptor *file = findFile(entry.first);
        ASSERT_NE(file, nullptr) << entry.first;
        // A file holds one service or none. common.proto, wifi_common.proto, camera_common.proto
        // and ac_common.proto have none, which leaves seven of the eleven files with one.
        EXPECT_LE(file->service_count(), 1) << entry.first;
        // allMessages has to include nested messages for the total to come out right:
        // Camera.Settings is declared inside Camera and is one of the messages counted.
        messages += static_cast<int>(allMessages(file).size());
        // enum_type_count covers only enums declared at file level. Nested ones such as
        // Camera.Mode or SystemStatusResponse.TimeSyncMode are not part of this sum.
        fileEnums += file->enum_type_count();
        for (int i = 0; i < file->service_count(); ++i) {
            ++services;
            methods += file->service(i)->method_count();
            // full_name carries the package, so the entries read "ZelvoRPC.WifiService" and not
            // just "WifiService".
            serviceNames.insert(file->service(i)->full_name());
        }
    }
    // In table order the files contribute 1 + 4 + 5 + 2 + 2 + 0 + 2 + 12 + 3 + 16 + 4 messages.
    // ac.proto is the 0, as it holds a service and takes its messages from ac_common.proto.
    EXPECT_EQ(messages, 51);
    EXPECT_EQ(services, 7);
    // In table order the services have 7 (wifi), 1 (ac), 2 (facade), 6 (camera), 2 (system), 8
    // (light) and 2 (fota) methods. The services test walks the same rpcs through the generated
    // classes and expects the same total.
    EXPECT_EQ(methods, 28);
    // The one file-level enum is Result in fota.proto. Its constants land directly in the package
    // scope, so a second file-level enum in ZelvoRPC could not declare SUCCESS again.
    EXPECT_EQ(fileEnums, 1);
    // Both sides are sets, so the order in which the names are listed here has no effect.
    EXPECT_EQ(serviceNames,
              (std::set<std::string>{"ZelvoRPC.WifiService", "ZelvoRPC.CameraService", "ZelvoRPC.AccessControlService",
                                     "ZelvoRPC.FotaService", "ZelvoRPC.LightService", "ZelvoRPC.SystemService",
                                     "ZelvoRPC.FacadeService"}));
}

// Every call carries the camera's access password in field 1.
TEST(CamProtoDescriptors, EveryRequestStartsWithTheAccessPassword)
{
    // Holds full names, so that the size check at the end shows how many messages the suffix
    // filter below really caught. Without it, a filter that matched nothing would let the test
    // pass.
    std::set<std::string> requests;
    for (const auto &entry : kSchemas) {
        const pb::FileDescriptor *file = findFile(entry.first);
        ASSERT_NE(file, nullptr) << entry.first;
        // Nested messages are visited as well; Camera.Settings is passed over by the suffix test
        // because its name does not end in "Request".
        for (const pb::Descriptor *d : allMessages(file)) {
            const std::string &n = d->name();
            // The length is tested first because size() is unsigned: for "Camera", 6 - 7 would
            // wrap to a huge position and compare would throw std::out_of_range. For "WifiRequest"
            // the comparison starts at 11 - 7 = 4 and finds "Request", so the message is checked.
            if (n.size() < 7 || n.compare(n.size() - 7, 7, "Request") != 0)
                continue;
            requests.insert(d->full_name());
            // Fatal, since field(0) may only be asked of a message that has at least one field.
            ASSERT_GT(d->field_count(), 0) << n;
            // field(0) is the first field in declaration order, which need not be the one with the
            // lowest number. That is why the number is checked separately.
            const pb::FieldDescriptor *f = d->field(0);
            EXPECT_EQ(f->number(), 1) << n;
            EXPECT_EQ(f->name(), "password") << n;
            EXPECT_TRUE(f->is_required()) << n;
            // Tells string apart from bytes, which would look identical on the wire.
            EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_STRING) << n;
        }
        // ...and every rpc takes one of them.
        for (int i = 0; i < file->service_count(); ++i)
            for (int m = 0; m < file->service(i)->method_count(); ++m)
                EXPECT_EQ(file->service(i)->method(m)->input_type()->field(0)->name(), "password");
    }
    // There are 28 rpcs but 24 request types, because four types serve two rpcs each: the requests
    // for connecting to wifi, starting the access point, stopping it, and the facade call. Each of
    // these has a plain and an async rpc.
    EXPECT_EQ(requests.size(), 24u);
}

// Having a descriptor does not by itself show that a message object can be made from it. This test
// therefore goes on from the descriptors to the message classes behind them.
TEST(CamProtoDescriptors, EveryMessageHasAPrototypeInTheGeneratedFactory)
{
    for (const auto &entry : kSchemas) {
        const pb::FileDescriptor *file = findFile(entry.first);
        ASSERT_NE(file, nullptr) << entry.first;
        // The helper returns its findings as a list of strings, and comparing with an empty list
        // makes gtest print whatever was found instead of a bare false.
        EXPECT_EQ(prototypeProblems(file), std::vector<std::string>{}) << entry.first;
    }
}
