// Protobuf messages to QVariantMaps: every value kind, singular and
// repeated, enums as numbers, texts cut at a zero byte, nested messages.

#include "camapi/FEAPIEvents.h"
#include "camapi/proto/camera.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

namespace pb = google::protobuf;

namespace {

// A message type with one field of each kind, singular and repeated.
class Converter : public ::testing::Test {
protected:
    void SetUp() override
    {
        pb::FileDescriptorProto file;
        ASSERT_TRUE(pb::TextFormat::ParseFromString(R"(
            name: "kinds.proto" package: "kinds" syntax: "proto2"
            enum_type { name: "E" value { name: "A" number: 5 } value { name: "B" number: 9 } }
            message_type {
              name: "M"
              field { name: "i32" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
              field { name: "i64" number: 2 label: LABEL_OPTIONAL type: TYPE_SINT64 }
              field { name: "u32" number: 3 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
              field { name: "u64" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT64 }
              field { name: "d" number: 5 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
              field { name: "f" number: 6 label: LABEL_OPTIONAL type: TYPE_FLOAT }
              field { name: "b" number: 7 label: LABEL_OPTIONAL type: TYPE_BOOL }
              field { name: "e" number: 8 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".kinds.E" }
              field { name: "s" number: 9 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "by" number: 10 label: LABEL_OPTIONAL type: TYPE_BYTES }
              field { name: "m" number: 11 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".kinds.M" }
              field { name: "ri32" number: 21 label: LABEL_REPEATED type: TYPE_INT32 }
              field { name: "ri64" number: 22 label: LABEL_REPEATED type: TYPE_INT64 }
              field { name: "ru32" number: 23 label: LABEL_REPEATED type: TYPE_UINT32 }
              field { name: "ru64" number: 24 label: LABEL_REPEATED type: TYPE_FIXED64 }
              field { name: "rd" number: 25 label: LABEL_REPEATED type: TYPE_DOUBLE }
              field { name: "rf" number: 26 label: LABEL_REPEATED type: TYPE_FLOAT }
              field { name: "rb" number: 27 label: LABEL_REPEATED type: TYPE_BOOL }
              field { name: "re" number: 28 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".kinds.E" }
              field { name: "rs" number: 29 label: LABEL_REPEATED type: TYPE_STRING }
              field { name: "rm" number: 30 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".kinds.M" }
            })",
                                                    &file));
        const pb::FileDescriptor *fd = m_pool.BuildFile(file);
        ASSERT_NE(fd, nullptr);
        m_type = fd->FindMessageTypeByName("M");
    }

    std::unique_ptr<pb::Message> make(const std::string &text)
    {
        std::unique_ptr<pb::Message> m(m_factory.GetPrototype(m_type)->New());
        EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
        return m;
    }

    pb::DescriptorPool m_pool;
    pb::DynamicMessageFactory m_factory{&m_pool};
    const pb::Descriptor *m_type = nullptr;
};

TEST_F(Converter, EachKindKeepsItsValueAndType)
{
    struct Case {
        const char *text;
        const char *key;
        QVariant expected;
    };
    const Case cases[] = {
        {"i32: -7", "i32", QVariant(int(-7))},
        {"i64: -9000000000", "i64", QVariant(qlonglong(-9000000000LL))},
        {"u32: 4000000000", "u32", QVariant(uint(4000000000u))},
        {"u64: 18000000000000000000", "u64", QVariant(qulonglong(18000000000000000000ull))},
        {"d: 2.5", "d", QVariant(2.5)},
        {"f: 1.25", "f", QVariant::fromValue(1.25f)},
        {"b: true", "b", QVariant(true)},
        {"e: B", "e", QVariant(int(9))},
        {R"(s: "ab\000cd")", "s", QVariant(QString("ab"))},
        {R"(s: "h\303\251")", "s", QVariant(QString::fromUtf8("h\xc3\xa9"))},
        {R"(by: "x\000y")", "by", QVariant(QString("x"))},
        {"ri32: [1, -2]", "ri32", QVariantList{int(1), int(-2)}},
        {"ri64: [5]", "ri64", QVariantList{qlonglong(5)}},
        {"ru32: [3000000000]", "ru32", QVariantList{uint(3000000000u)}},
        {"ru64: [7]", "ru64", QVariantList{qulonglong(7)}},
        {"rd: [0.5, 1.5]", "rd", QVariantList{0.5, 1.5}},
        {"rf: [0.25]", "rf", QVariantList{QVariant::fromValue(0.25f)}},
        {"rb: [true, false]", "rb", QVariantList{true, false}},
        {"re: [B, A]", "re", QVariantList{int(9), int(5)}},
        {R"(rs: ["one\000two", "three"])", "rs", QVariantList{QString("one"), QString("three")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QVariantMap map = FEAPIEvents::parseMessage(make(c.text).get());
        ASSERT_EQ(map.keys(), QStringList{c.key});
        const QVariant got = map.value(c.key);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.userType(), c.expected.userType());
        if (c.expected.userType() == QMetaType::QVariantList) {
            const QVariantList g = got.toList(), e = c.expected.toList();
            for (int i = 0; i < g.size() && i < e.size(); ++i)
                EXPECT_EQ(g[i].userType(), e[i].userType()) << i;
        }
    }
}

TEST_F(Converter, NestedMessagesAndUnsetFields)
{
    EXPECT_TRUE(FEAPIEvents::parseMessage(make("").get()).isEmpty());
    EXPECT_TRUE(FEAPIEvents::parseMessage(nullptr).isEmpty());

    const auto m = make(R"(m { i32: 1 rm { s: "x" } rm { e: A } } rm { })");
    const QVariantMap map = FEAPIEvents::parseMessage(m.get());
    const QVariantMap nested = map.value("m").toMap();
    EXPECT_EQ(nested.value("i32"), QVariant(1));
    EXPECT_EQ(nested.value("rm"), (QVariantList{QVariantMap{{"s", "x"}}, QVariantMap{{"e", 5}}}));
    EXPECT_EQ(map.value("rm"), QVariantList{QVariantMap()});

    // A list operation of the wrong kind gives nothing.
    const pb::FieldDescriptor *rs = m_type->FindFieldByName("rs");
    EXPECT_TRUE(FEAPIEvents::repeatedEnumToList(*m, rs).isEmpty());
    EXPECT_TRUE(FEAPIEvents::repeatedScalarToList<bool>(*m, rs).isEmpty());
}

// The camera's own schema: a camera description with its Wi-Fi scan.
TEST(ConverterOnCameraSchema, CameraResponse)
{
    ZelvoRPC::GetCameraResponse r;
    r.mutable_camera()->set_mode(ZelvoRPC::Camera::EVENT);
    r.mutable_camera()->mutable_settings()->set_speaker(0.5f);
    r.mutable_wifi()->add_networks()->set_ssid("Home");
    r.mutable_wifi()->add_networks()->set_level(-40);
    const QVariantMap map = FEAPIEvents::parseMessage(&r);
    EXPECT_EQ(map.value("camera").toMap().value("mode"), QVariant(2));
    EXPECT_EQ(map.value("camera").toMap().value("settings").toMap(),
              (QVariantMap{{"speaker", QVariant::fromValue(0.5f)}}));
    EXPECT_EQ(map.value("wifi").toMap().value("networks"),
              (QVariantList{QVariantMap{{"SSID", "Home"}}, QVariantMap{{"level", -40}}}));
}

// Content a camera put on the wire: a scan of 100,000 networks whose names
// hold a zero byte or broken UTF-8, and a mode outside its enum, which the
// parser keeps aside so that the map has no such number.
TEST(ConverterOnCameraSchema, CameraWireContent)
{
    std::string wire;
    {
        pb::io::StringOutputStream out(&wire);
        pb::io::CodedOutputStream coded(&out);
        // camera (1) { mode (2): 7 }
        coded.WriteTag(1 << 3 | 2);
        coded.WriteVarint32(2);
        coded.WriteTag(2 << 3);
        coded.WriteVarint32(7);
        const std::string names[] = {std::string("Ho\0me", 5), "Caf\xe9 \xff"};
        for (int i = 0; i < 100000; ++i) {
            const std::string &ssid = names[i % 2];
            // wifi (2) { networks (1) { SSID (1) } }
            const std::uint32_t network = std::uint32_t(2 + ssid.size());
            coded.WriteTag(2 << 3 | 2);
            coded.WriteVarint32(network + 2);
            coded.WriteTag(1 << 3 | 2);
            coded.WriteVarint32(network);
            coded.WriteTag(1 << 3 | 2);
            coded.WriteVarint32(std::uint32_t(ssid.size()));
            coded.WriteString(ssid);
        }
    }
    ZelvoRPC::GetCameraResponse r;
    ASSERT_TRUE(r.ParsePartialFromString(wire));
    const QVariantMap map = FEAPIEvents::parseMessage(&r);
    EXPECT_EQ(map.value("camera").toMap(), QVariantMap());
    const QVariantList networks = map.value("wifi").toMap().value("networks").toList();
    ASSERT_EQ(networks.size(), 100000);
    EXPECT_EQ(networks.at(0), (QVariantMap{{"SSID", "Ho"}}));
    EXPECT_EQ(networks.at(1), (QVariantMap{{"SSID", QString::fromUtf8("Caf\xe9 \xff")}}));
    EXPECT_EQ(networks.at(99999), networks.at(1));
}

} // namespace
