// HttpSession against a server of another process, named by the environment:
// MSPCFIT_PEER_URL (a host and port on 127.0.0.0/8) whose path /body serves
// the bytes of the file MSPCFIT_PEER_BODY and whose path /silent never
// answers. scripts/test_windows.sh starts such a server on the Linux side
// (tests/cpp/history/peer_server.py) and runs these tests of the Windows
// build under Wine against it; without the two variables they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "get_once.h"
#include "mspcfit/history/http_client.h"

namespace {

using mspcfit::http::ErrorKind;
using mspcfit::http::HttpResult;
using mspcfit::http::HttpSession;

struct Peer {
    std::string address;
    std::string body;
};

// The peer the environment names; false when it names none.
bool peer_of_environment(Peer& peer) {
    const char* address = std::getenv("MSPCFIT_PEER_URL");
    const char* body_file = std::getenv("MSPCFIT_PEER_BODY");
    if (address == nullptr || body_file == nullptr) return false;
    std::ifstream in(body_file, std::ios::binary);
    if (!in) ADD_FAILURE() << "cannot read " << body_file;
    peer.address = address;
    peer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

TEST(HttpSessionPeer, EveryRequestGetsTheServedBytesWhole) {
    Peer peer;
    if (!peer_of_environment(peer)) GTEST_SKIP() << "no peer named (MSPCFIT_PEER_URL)";
    HttpSession session;
    for (int request = 0; request < 3; ++request) {
        const HttpResult result = get_once(session, "http://" + peer.address + "/body", {}, 10.0);
        ASSERT_TRUE(result.answered()) << result.error_message;
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.charset, "utf-8");
        // Not EXPECT_EQ: a difference would print both bodies.
        EXPECT_TRUE(result.body == peer.body)
            << "got " << result.body.size() << " bytes, served " << peer.body.size();
    }
}

TEST(HttpSessionPeer, TheTimeOutEndsAWaitForAnAnswer) {
    Peer peer;
    if (!peer_of_environment(peer)) GTEST_SKIP() << "no peer named (MSPCFIT_PEER_URL)";
    HttpSession session;
    const HttpResult result = get_once(session, "http://" + peer.address + "/silent", {}, 0.3);
    EXPECT_EQ(result.error, ErrorKind::timeout) << result.error_message;
    EXPECT_TRUE(result.body.empty());
}

}  // namespace
