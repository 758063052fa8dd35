/*
 * Checks how interface addresses are classed, filtered and ordered. Hand-made tables go into the
 * two _from functions, so those results do not depend on the host; the last check alone reads the
 * machine's real table. The adapter's name and the kind of address together decide where an entry
 * lands, and a std::nullopt table gives an empty list.
 */
#include <zorva/agent/local_interfaces.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

IpAddress ip(const char* text) { return IpAddress::parse(text).value(); }

// Keeps the order of the input, so comparing the result checks ranking as well as content.
std::vector<std::string> texts(const std::vector<IpAddress>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

// The telling part may sit inside a name, as in My-WSL-Link, but near misses stay physical:
// Ethernet 2 lacks the v of vEthernet, and Bridge lacks the dash of br-.
TEST(LocalInterfaces, VirtualAdapterNames) {
  for (const char* name : {"vEthernet (Default Switch)", "Docker Desktop", "My-WSL-Link", "br-0a1b", "veth12", "virbr0",
                           "VMnet8", "vboxnet0", "Hyper-V Virtual"})
    EXPECT_TRUE(is_virtual_adapter(name)) << name;
  for (const char* name : {"Ethernet 2", "Wi-Fi", "Bridge", "eth0", "lo"})
    EXPECT_FALSE(is_virtual_adapter(name)) << name;
}

TEST(LocalInterfaces, AdvertisedOrderByClass) {
  std::vector<InterfaceAddress> ifs{
      {"eth0", 2, ip("100.64.0.9")}, {"eth0", 2, ip("2001:db8::1")},   {"wlan0", 3, ip("172.20.0.3")},
      {"wlan0", 3, ip("10.0.0.5")},  {"eth1", 4, ip("192.168.1.20")},  {"eth1", 4, ip("172.32.0.1")},
      {"eth1", 4, ip("fd00::7")},    {"eth2", 5, ip("192.168.1.20")},  {"lo", 1, ip("127.0.0.1")},
      {"lo", 1, ip("::1")},          {"eth0", 2, ip("fe80::1")},       {"eth0", 2, ip("169.254.3.4")},
      {"eth0", 2, ip("0.0.0.0")},    {"docker0", 6, ip("192.168.0.1")}};
  EXPECT_EQ(texts(advertisable_addrs_from(ifs)),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "172.20.0.3", "2001:db8::1", "100.64.0.9",
                                      "172.32.0.1", "fd00::7"}));
}

TEST(LocalInterfaces, AdvertisedCapFallbackAndEmpty) {
  std::vector<InterfaceAddress> ten;
  for (int i = 10; i > 0; --i) ten.push_back({"eth0", 2, ip(("10.0.0." + std::to_string(i)).c_str())});
  EXPECT_EQ(texts(advertisable_addrs_from(ten)),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                                      "10.0.0.7", "10.0.0.8"}));
  std::vector<InterfaceAddress> wsl{
      {"lo", 1, ip("127.0.0.1")}, {"vEthernet (WSL)", 7, ip("172.28.16.1")}, {"vEthernet (WSL)", 7, ip("fe80::9")}};
  // A virtual adapter's address is used when no physical one is left, but its link-local address
  // is still dropped.
  EXPECT_EQ(texts(advertisable_addrs_from(wsl)), (std::vector<std::string>{"172.28.16.1"}));
  std::vector<InterfaceAddress> local{{"lo", 1, ip("127.0.0.1")}, {"eth0", 2, ip("169.254.1.1")}};
  EXPECT_TRUE(advertisable_addrs_from(local).empty());
  EXPECT_TRUE(advertisable_addrs_from(std::nullopt).empty());
}

TEST(LocalInterfaces, ListMarksAndOrder) {
  std::vector<InterfaceAddress> ifs{{"lo", 1, ip("127.0.0.1")},           {"vEthernet (WSL)", 7, ip("172.28.16.1")},
                                    {"eth0", 2, ip("fe80::1")},           {"eth0", 2, ip("192.168.1.20")},
                                    {"any", std::nullopt, ip("0.0.0.0")}, {"docker0", 6, ip("169.254.9.9")}};
  // Nothing is dropped here, unlike in the advertised list: the first flag is false for loopback
  // and link-local, the second marks virtual adapters. Rows with the first flag set lead, and
  // within both halves the physical adapters come before the virtual ones.
  const std::vector<InterfaceAddr> want{{"eth0", ip("192.168.1.20"), true, false},
                                        {"any", ip("0.0.0.0"), true, false},
                                        {"vEthernet (WSL)", ip("172.28.16.1"), true, true},
                                        {"lo", ip("127.0.0.1"), false, false},
                                        {"eth0", ip("fe80::1"), false, false},
                                        {"docker0", ip("169.254.9.9"), false, true}};
  EXPECT_EQ(list_interfaces_from(ifs), want);
  EXPECT_TRUE(list_interfaces_from(std::nullopt).empty());
  // The machine's own table always holds at least its loopback address.
  EXPECT_FALSE(list_interfaces().empty());
}

}  // namespace
}  // namespace zorva::agent
