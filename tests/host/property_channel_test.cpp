// The driver's end of the channel to the capture filter under Wine: requests reach the driver as the
// stream class routes them, an unknown property set is told apart from an unknown property, and a peer
// that sends anything but a request loses its connection.
#include "host/property_channel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <ksmedia.h>

#include "host/camera_host.h"
#include "winecam/ks_channel_wire.h"

namespace {

// Opens a camera with default options, starts the channel on its adapter with port 0, and connects
// over TCP loopback to the port the channel reports.
class PropertyChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        camera_ = host::CameraHost::Open({}, &error);
        ASSERT_TRUE(camera_) << error;
        channel_ = host::PropertyChannel::Start(camera_->adapter(), 0, &error);
        ASSERT_TRUE(channel_) << error;
        Connect();
    }

    // Closes any earlier socket first, so every call gives a fresh connection; the drop test
    // reconnects for each case.
    void Connect() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(channel_->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }

    // The client closes first, then the channel, then the camera whose adapter the channel was
    // started on.
    void TearDown() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        channel_.reset();
        if (camera_) {
            std::string error;
            EXPECT_TRUE(camera_->Close(&error)) << error;
        }
    }

    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    bool Send(const void* bytes, size_t length) {
        return kschannel::MoveAll(
            static_cast<const uint8_t*>(bytes), length,
            [this](const uint8_t* at, size_t n) { return send(fd_, at, n, MSG_NOSIGNAL); });
    }

    // Sends one request and returns the reply header, with the value buffer in *data.
    kschannel::ReplyHeader Ask(const KSPROPERTY& property, std::vector<uint8_t>* data) {
        // The header carries the magic, the property's size and the value buffer's size. The
        // property and then the buffer follow it on the wire.
        const kschannel::RequestHeader request{kschannel::kRequestMagic, sizeof(property),
                                               static_cast<uint32_t>(data->size()), 0};
        kschannel::ReplyHeader reply{};
        EXPECT_TRUE(Send(&request, sizeof(request)) && Send(&property, sizeof(property)) &&
                    Send(data->data(), data->size()));
        // The reply is a fixed-size header, then dataLength bytes, which must equal the buffer
        // sent and are read back into *data.
        auto receive = [this](uint8_t* at, size_t n) { return recv(fd_, at, n, 0); };
        EXPECT_TRUE(kschannel::MoveAll(reinterpret_cast<uint8_t*>(&reply), sizeof(reply), receive));
        EXPECT_EQ(reply.dataLength, data->size());
        EXPECT_TRUE(kschannel::MoveAll(data->data(), data->size(), receive));
        return reply;
    }

    // recv returns 0 only when the channel has shut the connection; it waits until then or until a
    // byte arrives.
    bool PeerClosed() {
        uint8_t byte = 0;
        return recv(fd_, &byte, 1, 0) == 0;
    }

    std::unique_ptr<host::CameraHost> camera_;
    std::unique_ptr<host::PropertyChannel> channel_;
    int fd_ = -1;
};

KSPROPERTY Property(const GUID& set, ULONG id, ULONG flags) {
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    return p;
}

// The adapter is asked directly for the expected status and bytes. The same request through the
// channel must match, and the channel logs it once.
TEST_F(PropertyChannelTest, AnswersAsTheStreamClassDoes) {
    const KSPROPERTY basic = Property(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
                                      KSPROPERTY_TYPE_BASICSUPPORT);
    std::vector<uint8_t> direct(256);
    ULONG directBytes = 0;
    const NTSTATUS expected =
        camera_->adapter().Property(&basic, sizeof(basic), direct.data(), direct.size(), &directBytes);

    std::vector<uint8_t> data(256);
    const kschannel::ReplyHeader reply = Ask(basic, &data);
    EXPECT_EQ(reply.status, expected);
    ASSERT_EQ(reply.bytesReturned, directBytes);
    EXPECT_EQ(std::memcmp(data.data(), direct.data(), directBytes), 0);
    ASSERT_EQ(channel_->Log().size(), 1u);
    EXPECT_TRUE(IsEqualGUID(channel_->Log()[0].Set, PROPSETID_VIDCAP_VIDEOPROCAMP));
}

TEST_F(PropertyChannelTest, TellsAnUnknownSetFromAnUnknownProperty) {
    // A set the driver does not know must give a different status from a known set with an unknown
    // property id.
    constexpr GUID kNoSuchSet = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    std::vector<uint8_t> data(sizeof(KSPROPERTY_VIDEOPROCAMP_S));
    EXPECT_EQ(Ask(Property(kNoSuchSet, 0, KSPROPERTY_TYPE_GET), &data).status,
              static_cast<int32_t>(0xC0000230));  // STATUS_PROPSET_NOT_FOUND
    EXPECT_EQ(Ask(Property(PROPSETID_VIDCAP_VIDEOPROCAMP, 99, KSPROPERTY_TYPE_GET), &data).status,
              STATUS_NOT_FOUND);
}

// Each header breaks one rule; kMaxLength + 1 is just over the limit. The channel must close the
// connection and log nothing.
TEST_F(PropertyChannelTest, DropsAPeerThatSendsNoRequest) {
    struct Case {
        kschannel::RequestHeader header;
        const char* what;
    };
    const Case cases[] = {
        {{0x12345678, sizeof(KSPROPERTY), 0, 0}, "wrong magic"},
        {{kschannel::kRequestMagic, 4, 0, 0}, "property shorter than KSPROPERTY"},
        {{kschannel::kRequestMagic, kschannel::kMaxLength + 1, 0, 0}, "property too long"},
        {{kschannel::kRequestMagic, sizeof(KSPROPERTY), kschannel::kMaxLength + 1, 0},
         "value buffer too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh connection per case, since the channel closed the last one.
        Connect();
        ASSERT_TRUE(Send(&c.header, sizeof(c.header)));
        EXPECT_TRUE(PeerClosed());
        EXPECT_TRUE(channel_->Log().empty());
    }
}

}  // namespace
