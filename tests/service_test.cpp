// SPDX-License-Identifier: GPL-2.0-or-later
// The service tests compare whole domain parts: a look-alike host is not the
// service, whatever it contains.
#include <gtest/gtest.h>

#include <string>

#include "service/service.h"

namespace {

// Runs one table of addresses through the three address predicates, then checks null input on its
// own. Each row pairs an address, built around the configured service domain, with the three
// answers expected for it, and the parameterized test body compares them one row at a time. The
// domain is a std::string so that the literals in the table can be joined to it with +.
const std::string D = VELLOMAR_SERVICE_DOMAIN;

struct AddressCase {
    std::string address;
    bool sender;    // on the chat host
    bool host;      // on the domain or the chat host
    bool transient; // a caller's transient buddy address
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AddressCase; without it a failing row would be printed as raw bytes.
void PrintTo(const AddressCase &c, std::ostream *os) { *os << '"' << c.address << '"'; }

class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, AreJudgedByTheirWholeDomainPart)
{
    const AddressCase &c = GetParam();
    // EXPECT rather than ASSERT, so one wrong answer does not keep the other two from being
    // checked.
    EXPECT_EQ(is_service_sender(c.address.c_str()), c.sender) << c.address;
    EXPECT_EQ(is_service_host(c.address.c_str()), c.host) << c.address;
    EXPECT_EQ(is_transient_caller(c.address.c_str()), c.transient) << c.address;
}

// In every row a transient address is also a sender, and a sender also a host. Transient needs
// both halves: c1.evil before the chat host fails on the part before the @, and the same caller at
// evil.net fails on the host.
INSTANTIATE_TEST_SUITE_P(
    Table, Addresses,
    ::testing::Values(AddressCase{"c1@chat." + D, true, true, false},
                      AddressCase{"c1@chat." + D + "/web", true, true, false},
                      AddressCase{"C1@CHAT." + D, true, true, false}, // domains ignore ASCII case
                      AddressCase{"c1." + D + "@chat." + D, true, true, true},
                      AddressCase{"c1." + D + "@chat." + D + "/r", true, true, true},
                      AddressCase{"C1." + D + "@Chat." + D, true, true, true},
                      AddressCase{D + "@chat." + D, true, true, true},
                      AddressCase{"agent@" + D, false, true, false},
                      AddressCase{"agent@" + D + "/desk", false, true, false},
                      // look-alikes
                      AddressCase{"x@chat." + D + ".evil.net", false, false, false},
                      AddressCase{"c1." + D + "@chat." + D + ".evil.net", false, false, false},
                      AddressCase{"x@evilchat." + D, false, false, false},
                      AddressCase{"x@chat.evil" + D, false, false, false},
                      AddressCase{"x@" + D + ".evil.net", false, false, false},
                      AddressCase{"x@sub." + D, false, false, false},
                      AddressCase{"c1." + D + "@evil.net", false, false, false},
                      AddressCase{"x@evil.net/@chat." + D, false, false, false}, // in the resource
                      AddressCase{"x@chat." + D + "@evil.net", false, false, false},
                      AddressCase{"c1.evil@chat." + D, true, true, false},
                      // no domain part at all
                      AddressCase{"chat." + D, false, false, false},
                      AddressCase{"", false, false, false}, AddressCase{"@", false, false, false},
                      AddressCase{"x@", false, false, false}));

TEST(Addresses, NullIsNobody)
{
    EXPECT_FALSE(is_service_sender(nullptr));
    EXPECT_FALSE(is_service_host(nullptr));
    EXPECT_FALSE(is_transient_caller(nullptr));
    EXPECT_FALSE(address_has_domain(nullptr, service_domain));
    // The address is well formed here, so only the null domain can make the answer false.
    EXPECT_FALSE(address_has_domain("a@b", nullptr));
}

} // namespace
