// The cloud schema as registered in the generated pool, checked against the
// service's message tables. This file uses no generated class on purpose: the
// file must be registered at start-up without any of them being touched.

#include "support/ProtoTestKit.h"

#include <gtest/gtest.h>

namespace pb = google::protobuf;
using namespace zdtest::proto;

namespace {

// Fields in declaration order, then nested messages, then nested enums.
const char *const kZelvoSchema = R"(file zelvo.proto package nimbora syntax proto2
options java_package: "com.zelvo.nimbora"
message Camera
  1 required uint32 id
  2 required nimbora.Camera.Settings settings
  3 required nimbora.Camera.Mode mode
  4 required bool available
  5 optional string title
  6 optional nimbora.CameraPlan camera_plan
  7 optional string thumb_url
  8 optional string video_url
  9 optional string bluetooth_address
  10 optional nimbora.Camera.CameraFotaStatus camera_status
  11 optional string p2p_url
  12 optional uint32 camera_storage
  13 optional string key
  14 optional string live_video_url
  15 optional nimbora.Camera.Restream live
  16 repeated nimbora.Camera.Permission permission
  17 repeated nimbora.Camera.Share share
  message Settings
    1 optional bool microphone
    2 optional bool sleep
    3 optional float speaker
    4 optional string network
    5 optional nimbora.Camera.Settings.About about
    6 optional string bluetoothPassword
    7 optional nimbora.Camera.Settings.Orientation orientation
    8 optional nimbora.Camera.Settings.Infrared infrared
    9 optional string timezone
    message About
      1 required string serialNumber
      2 required string appVersion
      3 required string IpAddress
      4 required string MacAddress
      5 optional string license
    message Infrared
      1 optional bool autoEnabled
      2 optional bool ledEnabled
      3 optional float dayThreshold
      4 optional float nightThreshold
      5 optional float deadzone_min
      6 optional float deadzone_max
    enum Orientation
      AUTO = 1
      CEILING = 2
      TABLE = 3
      WALL_LENS_UP_DOWN = 4
      WALL_LENS_SIDES = 5
      WALL_UP_DOWN_INVERTED = 6
      WALL_SIDES_INVERTED = 7
  message CameraFotaStatus
    1 required nimbora.Camera.CameraFotaStatus.Result result
    2 optional string message
    3 optional string currentVersion
    4 optional uint64 currentInstallDate
    5 optional string newVersion
    6 required nimbora.Camera.CameraFotaStatus.State state
    7 optional nimbora.Camera.CameraFotaStatus.Error downloadError
    8 optional nimbora.Camera.CameraFotaStatus.Error upgradeError
    enum Result
      SUCCESS = 1
      ERROR_INVALID_STATE = 101
      ERROR_UNKNOWN = 200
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
      CAN_NOT_FIND_THE_UPDATE_PACKAGE = 103
      NO_STORAGE = 104
      FAILED_PACKAGE = 105
      NA = 106
      FAILED_MD5 = 107
      FAILED_CURRENT_VERSION = 108
      NETWORK_CONNECTION_ERROR = 109
  message P2p
    1 optional string url
    2 optional uint32 audio_port
  message Restream
    1 optional string server
    2 optional string url
    3 optional string audio_server
    4 repeated string snapshot_urls
  message Share
    1 optional string name
    2 optional string email
    3 repeated nimbora.Camera.Permission permission
  enum Mode
    SECURITY = 1
    EVENT = 2
  enum Permission
    RECORD_VIDEO = 1
    TWO_WAY_TALK = 2
    YOUTUBE_STREAMING = 3
message CameraStatus
  1 optional float illuminance
  2 optional bool irLedOn
  3 optional float cpuTemperature
  4 optional float cpuLoad
  5 optional float cpuFrequency
  6 optional int32 wifiRssi
  7 optional uint64 intStorageTotal
  8 optional uint64 intStorageAvailable
  9 optional uint64 extStorageTotal
  10 optional uint64 extStorageAvailable
  11 optional string stitchingInfo
  12 optional uint64 dateTime
  13 optional string timezone
message PublicCamera
  1 required uint32 id
  2 optional string title
  3 optional string video_url
  4 optional string thumb_url
message CameraList
  1 repeated nimbora.Camera cameras
  2 repeated nimbora.PublicCamera publicCameras
  3 repeated nimbora.Camera sharedCameras
message CameraPlan
  1 required nimbora.Plan plan
  2 required bool trial
message PlaybackInterval
  1 required uint64 start
  2 required uint64 end
  3 optional uint64 start_utc
  4 optional uint64 end_utc
message PlaybackIntervalList
  1 repeated nimbora.PlaybackInterval video
  2 required uint64 server_datetime
  3 optional uint64 server_datetime_utc
message User
  1 optional nimbora.User.PaymentMethod payment_method
  2 optional nimbora.User.Trial trial
  3 optional nimbora.User.Subscription subscription
  4 repeated nimbora.User.Cameras cameras
  5 optional uint32 bonus_hours
  6 required uint32 user_id
  7 optional string user_name
  8 optional string user_image
  9 optional bool has_password
  message PaymentMethod
    1 required nimbora.User.PaymentMethod.System system
    2 required string mask
    3 required uint64 next_payment_date
    4 optional bool suspended
    enum System
      VISA = 1
      MASTERCARD = 2
      MAESTRO = 3
      AMEX = 4
      DINERS = 5
      DISCOVER = 6
      LASER = 7
      SOLO = 8
      UNIONPAY = 9
      DANKORT = 10
      JCB = 11
  message Subscription
    1 required nimbora.Plan plan
    2 required uint64 next_payment_date
    3 optional bool suspended
  message Cameras
    1 required uint32 id
    2 required nimbora.User.Cameras.Mode mode
    3 optional string title
    4 optional uint32 camera_storage
    enum Mode
      SECURITY = 1
      EVENT = 2
  enum Trial
    INACTIVE = 0
    USED = 1
    COMPLETED = 2
message Page
  1 required string id
  2 required string url
message PageList
  1 repeated nimbora.Page pages
message Plan
  1 optional uint32 id
  2 required uint32 hours
  3 required string cost
  4 optional bool is_custom
  5 optional bool is_trial
message PlanList
  1 repeated nimbora.Plan planes
message Error
  1 required nimbora.Error.Code code
  2 optional string message
  3 repeated nimbora.Error.FormError form_errors
  message FormError
    1 required string key
    2 required string value
  enum Code
    ERROR = 0
message VersionResolution
  1 required nimbora.VersionResolution.Resolution resolution
  2 optional string link
  enum Resolution
    REQUIRED = 1
    DESIRABLE = 2
    NOT_NEED = 3
message UpgradeResponse
  1 required nimbora.UpgradeResponse.Result result
  2 optional string message
  enum Result
    SUCCESS = 1
    ERROR_INVALID_STATE = 101
    ERROR_UNKNOWN = 200
message About
  1 required nimbora.About.Contacts contacts
  message Contacts
    1 optional string address
    2 optional string phone
    3 optional string fax
    4 optional string email_accounting
    5 optional string email_inventory
    6 optional string email_support
    7 optional string email_sales
    8 optional string email_media
    9 optional string email_info
message Network
  1 optional bool active
  2 optional string bssid
  3 optional string ssid
  4 optional string capabilities
  5 optional uint32 frequency
  6 optional int32 level
message NetworkList
  1 repeated nimbora.Network networks
message GalleryItem
  1 required uint32 id
  2 required nimbora.GalleryItem.Status status
  3 required nimbora.GalleryItem.Type type
  4 required string file_name
  5 required string file_extension
  6 optional uint64 created_at
  7 optional string thumbnail
  8 optional string duration
  9 optional string stored_duration
  10 optional string upload_url
  enum Status
    ATTACHING = 1
    PENDING = 2
    READY = 3
  enum Type
    VIDEO = 1
    SNAPSHOT = 2
message GalleryDirectory
  1 required uint32 id
  2 required string name
  3 repeated nimbora.GalleryItem gallery_items
message GalleryTag
  1 required uint32 id
  2 required string name
  3 repeated nimbora.GalleryItem gallery_items
message Gallery
  1 repeated nimbora.GalleryDirectory gallery_directories
  2 repeated nimbora.GalleryTag gallery_tags
)";

// Returns null when the schema is not registered, so each test asserts on the result before using
// it. The descriptor belongs to the pool and must not be deleted.
const pb::FileDescriptor *zelvoFile()
{
    // The generated pool is filled by static initialisers in the generated source, so the lookup
    // works without any message class being named. It would give null if the linker left that
    // object out. The name must be exactly the one the schema was compiled under, here without a
    // directory.
    return pb::DescriptorPool::generated_pool()->FindFileByName("zelvo.proto");
}

} // namespace

// Compares the whole schema as one text, so a changed number, label, type, name or order shows up
// as a differing line. A field line reads number, label, type, name: "10 optional
// nimbora.Camera.CameraFotaStatus camera_status" is field 10 of Camera. Message and enum types are
// written with their full names, which tells the two About messages and the two Mode enums apart.
// A wanted change to the schema has to be made in the expected text too, with two more spaces of
// indentation for each level of nesting.
TEST(CloudProtoDescriptors, FileMatchesTheServiceTables)
{
    const pb::FileDescriptor *file = zelvoFile();
    // An assertion rather than an expectation, because the next line would pass a null descriptor
    // on to describeFile.
    ASSERT_NE(file, nullptr) << "zelvo.proto is not registered in the generated pool";
    // The expected text begins right after the opening of the raw string and ends with a line
    // break, so the description must have no leading blank line and must end its last line.
    EXPECT_EQ(describeFile(file), kZelvoSchema);
}

// Checks the totals directly on the descriptors, without the text rendering, so a message that
// describeFile left out could not slip through both tests.
TEST(CloudProtoDescriptors, CountsAndDeclarationOrder)
{
    const pb::FileDescriptor *file = zelvoFile();
    ASSERT_NE(file, nullptr);
    // Counts top-level messages only. Declaration order fixes the indexes: Camera is 0 and
    // Gallery, the last of 22, is 21. A message inserted between them moves Gallery and fails here
    // even if nothing else changed.
    EXPECT_EQ(file->message_type_count(), 22);
    EXPECT_EQ(file->message_type(0)->full_name(), "nimbora.Camera");
    EXPECT_EQ(file->message_type(21)->full_name(), "nimbora.Gallery");
    // Each enum sits inside a message. That matters because proto2 puts enum values in the scope
    // around the enum: SUCCESS and ERROR_UNKNOWN occur both in CameraFotaStatus.Result and in
    // UpgradeResponse.Result and would clash if both enums stood at file level.
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    // The schema imports nothing, so it can be registered and compiled on its own, with a single
    // proto path.
    EXPECT_EQ(file->dependency_count(), 0);

    const auto messages = allMessages(file);
    // The walk includes nested messages: 22 at the top plus 12 nested, which are 7 under Camera, 3
    // under User, and one each under Error and About. Settings.About and Settings.Infrared lie two
    // levels down and are counted too.
    EXPECT_EQ(messages.size(), 34u);
    int enums = 0;
    // enum_type_count covers only the enums declared directly in a message. Summing it over the
    // flat list therefore counts each enum once, however deep it is nested.
    for (const pb::Descriptor *d : messages)
        enums += d->enum_type_count();
    // Made up of 6 under Camera, 3 under User, 2 in GalleryItem, and one each in Error,
    // VersionResolution and UpgradeResponse.
    EXPECT_EQ(enums, 14);
}

// A descriptor alone is not enough to create a message: the generated factory must also know the
// class behind it. Code that makes messages by type name, as the empty-body test on the wire side
// does, depends on this link for nested types as well.
TEST(CloudProtoDescriptors, EveryMessageHasAPrototypeInTheGeneratedFactory)
{
    const pb::FileDescriptor *file = zelvoFile();
    ASSERT_NE(file, nullptr);
    // Comparing with an empty vector, rather than asking whether the result is empty, makes a
    // failure print the problems found.
    EXPECT_EQ(prototypeProblems(file), std::vector<std::string>{});
}
