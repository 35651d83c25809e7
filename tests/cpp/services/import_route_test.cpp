// Who may write samples over HTTP: loopback clients and the listed
// addresses. Expected answers are the address blocks of RFC 1122 (127/8)
// and RFC 4291 (::1, ::ffff:a.b.c.d), written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_names.h"
#include "mspcfit/service/import_routes.h"

namespace mspcfit::service {
namespace {

struct AddressCase {
    const char* address;
    bool allowed;
};

class MayImport : public ::testing::TestWithParam<AddressCase> {};

TEST_P(MayImport, TakesLoopbackAndListedAddressesOnly) {
    const AddressCase& c = GetParam();
    const std::vector<std::string> listed = {"10.0.0.5", "fd00::7"};
    EXPECT_EQ(may_import(c.address, listed), c.allowed) << c.address;
    EXPECT_EQ(may_import(c.address, {}), c.allowed && std::string(c.address) != "10.0.0.5" &&
                                             std::string(c.address) != "fd00::7")
        << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MayImport,
    ::testing::Values(AddressCase{"127.0.0.1", true}, AddressCase{"127.200.3.4", true},
                      AddressCase{"::1", true}, AddressCase{"::ffff:127.0.0.9", true},
                      AddressCase{"10.0.0.5", true}, AddressCase{"fd00::7", true},
                      AddressCase{"10.0.0.6", false}, AddressCase{"128.0.0.1", false},
                      AddressCase{"::ffff:10.0.0.6", false}, AddressCase{"::2", false},
                      AddressCase{"?", false}, AddressCase{"", false}),
    case_names::named_by([](const AddressCase& c) {
        return case_names::label(c.address, c.allowed ? "allowed" : "refused");
    }));

}  // namespace
}  // namespace mspcfit::service
