/*
 * Checks how register replies are accepted and how whole register exchanges behave over loopback
 * UDP. The first tests pass hand-built bytes straight to accept_reg_reply, with no socket
 * involved. The others pair a FakeCard, whose handler turns each request it sees into a list of
 * reply datagrams, with a Link holding the socket, the retry settings and the sequence counter. A
 * test runs an exchange, checks the returned values or error, then looks at the requests the card
 * recorded. The card must exist before the Link, which needs its port.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "kestrix/reg.hpp"
#include "kestrix/clock.hpp"
#include "reg_exchange.hpp"
#include "test_reg_fake_card.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

// A reply to seq 0x01020304 with two entries, written out byte by byte.
const Datagram kGoodReply = {
    'Q',  'B',  '2',  '4',  0x01, 0x03, 0x00, 0x00,  // prefix
    0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00,  // seq, count 2, ignored
    0x10, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,  // 0x010 = 0x12345678
    0x14, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE,  // 0x014 = 0xDEADBEEF
};

// Works on its own copy, so the shared kGoodReply stays intact and calls can be nested to change
// several bytes. An offset past the end throws through at().
Datagram with(Datagram d, std::size_t offset, std::uint8_t byte) {
    d.at(offset) = byte;
    return d;
}

TEST(AcceptRegReply, TakesTheValuesOfAMatchingReply) {
    const auto values = accept_reg_reply(kGoodReply, 0x01020304, 2);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::uint32_t>{0x12345678, 0xDEADBEEF}));
}

TEST(AcceptRegReply, DropsEverythingThatDoesNotAnswerThisRequest) {
    Datagram truncated(kGoodReply.begin(), kGoodReply.end() - 8);  // count says 2, one entry present
    Datagram odd_length = kGoodReply;
    odd_length.push_back(0);
    Datagram padded = kGoodReply;  // extra entries beyond the count are harmless
    padded.resize(padded.size() + 8);
    Datagram too_long = kGoodReply;
    // Eight extra bytes keep the length a multiple of 8, so the upper size limit is what has to
    // reject this one, not the alignment rule.
    too_long.resize(kMaxRegReply + 8);
    // Offset 12 is the low byte of the count. The case below also asks for 3 entries, so reply and
    // request agree and only the missing third entry can cause the rejection.
    Datagram count_too_large = with(kGoodReply, 12, 3);

    struct Case {
        const char* what;
        Datagram d;
        std::uint32_t seq;
        std::size_t count;
        bool accepted;
    };
    // Each rejected row spoils one condition of a reply that otherwise matches. The last two rows
    // leave the bytes alone and change the requested count to 3 and 1: the reply's 2 must match
    // exactly, neither fewer nor more.
    const Case cases[] = {
        {"matching", kGoodReply, 0x01020304, 2, true},
        {"version byte 2 is not examined", with(kGoodReply, 4, 0x02), 0x01020304, 2, true},
        {"flags and reserved bytes ignored", with(with(kGoodReply, 6, 0xFF), 7, 0xFF), 0x01020304, 2, true},
        {"bytes after the entries", padded, 0x01020304, 2, true},
        {"length not a multiple of 8", odd_length, 0x01020304, 2, false},
        {"shorter than 16", Datagram(kGoodReply.begin(), kGoodReply.begin() + 8), 0x01020304, 0, false},
        {"longer than 2048", too_long, 0x01020304, 2, false},
        {"wrong magic", with(kGoodReply, 3, '5'), 0x01020304, 2, false},
        {"wrong type (read request)", with(kGoodReply, 5, 0x20), 0x01020304, 2, false},
        {"wrong type (point packet)", with(kGoodReply, 5, 0x04), 0x01020304, 2, false},
        {"entries missing for the count", truncated, 0x01020304, 2, false},
        {"count larger than the datagram", count_too_large, 0x01020304, 3, false},
        {"stale sequence number", kGoodReply, 0x01020305, 2, false},
        {"count differs from the request", kGoodReply, 0x01020304, 3, false},
        {"fewer entries than requested", kGoodReply, 0x01020304, 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(accept_reg_reply(c.d, c.seq, c.count).has_value(), c.accepted) << c.what;
}

// A control socket connected to a fake card, driven through reg_exchange.
struct Link {
    // Answering cards get a time-out long enough that no attempt expires on a busy machine.
    explicit Link(std::uint16_t card_port, std::chrono::microseconds timeout = 1s, std::uint32_t attempts = 3)
        : socket(platform::UdpSocket::open().value()), card{0x7F000001, card_port} {
        // Port 0 lets the system pick a free local port. Connecting then fixes the card as the
        // peer, which is also what lets a refused port be reported back on this socket.
        socket.bind({0, 0}).value();
        socket.connect(card).value();
        socket.set_read_timeout(timeout).value();
        link = std::make_unique<RegLink>(RegLink{socket, timeout, attempts, card});
    }
    Result<std::vector<std::uint32_t>> read(std::uint16_t start, std::size_t count) {
        std::vector<RegEntry> entries(count);
        // The cast keeps the low 16 bits, so long reads wrap: from 0xFF00, register 64 would be at
        // 0x10000 and becomes address 0.
        for (std::size_t k = 0; k < count; ++k) entries[k].address = static_cast<std::uint16_t>(start + 4 * k);
        // The exchange advances seq in place, so consecutive reads on one Link continue the same
        // numbering.
        return reg_exchange(*link, seq, kRegRead, entries);
    }
    // Members are destroyed in reverse order, so link goes before the socket it was built from.
    // Keep the socket declared first.
    platform::UdpSocket socket;
    platform::Endpoint card;
    std::unique_ptr<RegLink> link;
    std::uint32_t seq = 0xFFFFFFFE;  // the counter wraps within the tests below
};

// Answers a read with address + 0x10000 for every register.
std::vector<Datagram> echo_addresses(const SeenRequest& r) {
    std::vector<RegEntry> answer;
    // The added 0x10000 lies above the 16-bit address, so the low half of each value names its
    // register and a value in the wrong position shows up.
    for (const auto& e : r.entries) answer.push_back({e.address, e.address + 0x10000u});
    return {reply_datagram(r.seq, answer)};
}

TEST(RegExchange, SplitsIntoChunksOf64WithConsecutiveSequenceNumbers) {
    FakeCard card(echo_addresses);
    Link link(card.port());
    auto values = link.read(0xFF00, 130);
    ASSERT_TRUE(values) << values.error().display();
    ASSERT_EQ(values->size(), 130u);
    for (std::size_t k = 0; k < 130; ++k)  // addresses wrap at 0x10000
        EXPECT_EQ((*values)[k], static_cast<std::uint16_t>(0xFF00 + 4 * k) + 0x10000u) << k;

    const auto seen = card.requests();
    ASSERT_EQ(seen.size(), 3u);
    const std::size_t sizes[] = {64, 64, 2};
    // The counter is advanced before use: starting at 0xFFFFFFFE, the three chunks get 0xFFFFFFFF,
    // 0 and 1, and it rests on the last number used.
    const std::uint32_t seqs[] = {0xFFFFFFFF, 0, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].type, TYPE_REG_READ);
        EXPECT_EQ(seen[i].entries.size(), sizes[i]);
        EXPECT_EQ(seen[i].seq, seqs[i]);
        EXPECT_EQ(seen[i].bytes.size(), 16 + 8 * sizes[i]);
    }
    EXPECT_EQ(seen[2].entries[1].address, static_cast<std::uint16_t>(0xFF00 + 4 * 129));
    EXPECT_EQ(link.seq, 1u);
}

TEST(RegExchange, WritesSendTheirValuesAndReturnTheCardsAnswers) {
    FakeCard card([](const SeenRequest& r) {
        std::vector<RegEntry> answer;
        // Answering with the complement proves that the result comes from the reply and not from
        // the values sent: 1 comes back as 0xFFFFFFFE.
        for (const auto& e : r.entries) answer.push_back({e.address, ~e.value});
        return std::vector<Datagram>{reply_datagram(r.seq, answer)};
    });
    Link link(card.port());
    const RegEntry entries[] = {{0x124, 1}, {0x090, 0xF0}};
    auto values = reg_exchange(*link.link, link.seq, kRegWrite, entries);
    ASSERT_TRUE(values) << values.error().display();
    EXPECT_EQ(*values, (std::vector<std::uint32_t>{~1u, ~0xF0u}));
    const auto seen = card.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, TYPE_REG_WRITE);
    EXPECT_EQ(seen[0].entries, (std::vector<RegEntry>{{0x124, 1}, {0x090, 0xF0}}));
}

TEST(RegExchange, NothingToDoSendsNothing) {
    FakeCard card(echo_addresses);
    Link link(card.port());
    auto values = link.read(0, 0);
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
    // An empty request succeeds without using up a sequence number.
    EXPECT_EQ(link.seq, 0xFFFFFFFEu);
    EXPECT_TRUE(card.requests().empty());
}

TEST(RegExchange, DuplicateRepliesOfACardThatAnswersTwiceAreDropped) {
    FakeCard card([](const SeenRequest& r) {
        auto once = echo_addresses(r);
        return std::vector<Datagram>{once[0], once[0]};
    });
    Link link(card.port());
    for (std::uint16_t address : {0x10, 0x20, 0x30}) {
        // The duplicate of the previous reply is waiting when this request goes out.
        auto values = link.read(address, 1);
        ASSERT_TRUE(values) << values.error().display();
        // Were the leftover duplicate accepted, the second read would return 0x10010 instead of
        // 0x10020. Its older sequence number rules it out.
        EXPECT_EQ(*values, std::vector<std::uint32_t>{address + 0x10000u});
    }
    EXPECT_EQ(card.requests().size(), 3u);
}

TEST(RegExchange, ForeignStaleAndMalformedRepliesDoNotEndTheAttempt) {
    FakeCard card([](const SeenRequest& r) {
        const auto right = echo_addresses(r)[0];
        // Needs at least one entry in the request; the read below asks for 10.
        std::vector<RegEntry> nine(r.entries.begin(), r.entries.end() - 1);
        return std::vector<Datagram>{
            reply_datagram(r.seq - 1, r.entries),  // stale
            reply_datagram(r.seq, nine),           // 9 entries for 10
            with(right, 0, 'X'),                   // not ours
            Datagram(right.begin(), right.end() - 4),
            right,
        };
    });
    Link link(card.port());
    auto values = link.read(0x244, 10);
    ASSERT_TRUE(values) << values.error().display();
    EXPECT_EQ(values->front(), 0x10244u);
    EXPECT_EQ(values->back(), 0x10268u);
    EXPECT_EQ(card.requests().size(), 1u);  // answered within the first attempt
}

// A reply with the right sequence number but 9 entries for 10 is ignored, not reported as an
// error, so both attempts run out.
TEST(RegExchange, WrongEntryCountAloneTimesOut) {
    FakeCard card([](const SeenRequest& r) {
        std::vector<RegEntry> nine(r.entries.begin(), r.entries.end() - 1);
        return std::vector<Datagram>{reply_datagram(r.seq, nine)};
    });
    Link link(card.port(), 20ms, 2);
    auto values = link.read(0x244, 10);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(card.requests_after(2).size(), 2u);
}

TEST(RegExchange, SilentCardTimesOutAfterEveryAttemptWithTheSameRequest) {
    FakeCard card([](const SeenRequest&) { return std::vector<Datagram>{}; });
    Link link(card.port(), 20ms, 3);
    auto values = link.read(0, 1);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(values.error().display(),
              fmt::format("timeout: no answer from 127.0.0.1:{} (register access)", card.port()));
    const auto seen = card.requests_after(3);
    ASSERT_EQ(seen.size(), 3u);
    // Retries repeat the same bytes, sequence number included, so a late answer to an earlier
    // attempt still matches.
    EXPECT_EQ(seen[1].bytes, seen[0].bytes);
    EXPECT_EQ(seen[2].bytes, seen[0].bytes);
    EXPECT_EQ(link.seq, 0xFFFFFFFFu);  // one number per request, not per attempt
}

TEST(RegExchange, ZeroAttemptsStillSendsOnce) {
    FakeCard card([](const SeenRequest&) { return std::vector<Datagram>{}; });
    Link link(card.port(), 20ms, 0);
    EXPECT_FALSE(link.read(0, 1));
    EXPECT_EQ(card.requests_after(1).size(), 1u);
}

TEST(RegExchange, LaterChunkTimingOutDiscardsEarlierValues) {
    // 70 registers make chunks of 64 and 6. The second starts at address 0x100 and gets no answer,
    // which fails the whole read.
    FakeCard card([](const SeenRequest& r) {
        // Answers only the first request of the connection.
        return r.entries.size() == 64 && r.entries[0].address == 0 ? echo_addresses(r) : std::vector<Datagram>{};
    });
    Link link(card.port(), 200ms, 1);
    auto values = link.read(0, 70);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().kind(), ErrorKind::Timeout);
}

TEST(RegExchange, ConnectionStaysUsableAfterATimeOut) {
    // Declared before the card so that it outlives the handler, which captures it by reference.
    std::atomic<int> calls{0};
    FakeCard card([&](const SeenRequest& r) {
        return ++calls == 1 ? std::vector<Datagram>{} : echo_addresses(r);
    });
    Link link(card.port(), 300ms, 1);
    EXPECT_FALSE(link.read(0x20, 1));
    auto values = link.read(0x20, 1);
    ASSERT_TRUE(values) << values.error().display();
    EXPECT_EQ(card.requests().back().seq, 0u);  // the failed request used 0xFFFFFFFF
}

TEST(RegExchange, PortUnreachableDoesNotEndTheAttemptEarly) {
    std::uint16_t closed_port;
    {
        // Borrows a free loopback port and gives it up at the end of the scope, so that nothing
        // listens there when the Link connects.
        auto probe = platform::UdpSocket::open().value();
        probe.bind({0x7F000001, 0}).value();
        closed_port = probe.local_endpoint().value().port;
    }
    Link link(closed_port, 50ms, 2);
    const auto started = platform::now();
    auto values = link.read(0, 1);
    const auto elapsed = platform::now() - started;
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().kind(), ErrorKind::Timeout) << values.error().display();
    // Both attempts ran to their deadline although the refusal came at once.
    EXPECT_GE(elapsed, 100ms);
}

}  // namespace
}  // namespace kestrix::test
