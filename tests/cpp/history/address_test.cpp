/*
 * Checks, over a table of address forms, that with_default_port appends the default port unless
 * the address already names one.
 */
#include "mspcfit/history/address.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
    const char* name;
    const char* address;
    const char* authority;  // with the default port 9000 where none is named
};

// A port counts only as digits after a host: ":8080" and "plant-db:" both get the default
// appended. An IPv6 address can carry its own port only in brackets, since its colons look like a
// port separator.
const AddressCase kAddressCases[] = {
    {"bare_ipv4", "10.1.2.3", "10.1.2.3:9000"},
    {"bare_name", "plant-db", "plant-db:9000"},
    {"ipv4_with_port", "10.1.2.3:8080", "10.1.2.3:8080"},
    {"name_with_port", "plant-db:9000", "plant-db:9000"},
    {"bracketed_ipv6_with_port", "[::1]:8080", "[::1]:8080"},
    {"bracketed_ipv6", "[::1]", "[::1]:9000"},
    {"bare_ipv6", "fe80::1", "fe80::1:9000"},  // ambiguous: no port of its own
    {"empty_port", "plant-db:", "plant-db::9000"},
    {"port_not_digits", "plant-db:http", "plant-db:http:9000"},
    {"colon_alone", ":8080", ":8080:9000"},
    {"empty", "", ":9000"},
};

class AddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, APortOfItsOwnIsKept) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(mspcfit::history::with_default_port(c.address, "9000"), c.authority);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const ::testing::TestParamInfo<AddressCase>& info) {
                             // Used unchanged as the test name, so it must be unique and hold only
                             // letters, digits and underscores.
                             return info.param.name;
                         });

}  // namespace
