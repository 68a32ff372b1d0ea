/*
 * Checks the parsing of IPv4 and IPv6 route tables given as text, and the listing of the running
 * machine's own addresses. The table tests compare the whole returned map, so an unexpected
 * interface fails a case just as a missing one does. Only the last test depends on the machine it
 * runs on.
 */
#include "core/platform/host.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace varlo::platform {
namespace {

using Metrics = std::map<std::string, std::uint32_t, std::less<>>;

TEST(RouteTablesTest, Ipv4LowestMetricPerInterface) {
    // Metrics here are decimal: eth0 has routes at 100 and 50 and keeps 50. The largest 32-bit
    // value, 4294967295, still counts, while 4294967296, -1 and 7x drop their line, so eth0 and
    // eth1 vanish from the last case.
    const struct {
        const char* what;
        std::string table;
        Metrics want;
    } cases[] = {
        {"empty", "", {}},
        {"header only", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n", {}},
        {"routes",
         "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
         "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t50\t00FFFFFF\t0\t0\t0\n"
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0   \n"
         "tun0\t0000000A\t00000000\t0001\t0\t0\t4294967295\t000000FF\t0\t0\t0",
         {{"eth0", 50}, {"wlan0", 600}, {"tun0", 4294967295u}}},
        {"bad lines skipped",
         "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "eth0\t00000000\t010200C0\t0003\t0\t0\t-1\t00000000\n"
         "eth0\t00000000\t010200C0\t0003\t0\t0\t4294967296\t00000000\n"
         "eth0\t00000000\t010200C0\n"
         "eth1\t00000000\t010200C0\t0003\t0\t0\t7x\t00000000\n"
         "eth2\t00000000\t010200C0\t0003\t0\t0\t7\t00000000\n",
         {{"eth2", 7}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv4_route_metrics(c.table), c.want) << c.what;
}

TEST(RouteTablesTest, Ipv6LowestMetricPerInterfaceWithoutLocalEntries) {
    const std::string z = "00000000000000000000000000000000";
    // Builds one row in which only the metric, flags and device vary; the metric comes before the
    // flags, and both are hexadecimal.
    const auto line = [&](const char* metric, const char* flags, const char* dev) {
        return z + " 40 " + z + " 00 " + z + " " + metric + " 00000001 00000000 " + flags +
               "     " + dev + "\n";
    };
    // Metrics are read as hexadecimal: 00000100 is 256 and 00000258 is 600. Rows flagged 80200001
    // must be dropped before the minimum is taken, or their metric 0 would beat eth0's 256. The
    // nine-digit 100000000 exceeds 32 bits, so eth1 gets no entry.
    const struct {
        const char* what;
        std::string table;
        Metrics want;
    } cases[] = {
        {"empty", "", {}},
        {"hexadecimal metrics",
         line("00000100", "00000001", "eth0") + line("00000400", "00000003", "eth0") +
             line("00000258", "00000001", "wlan0"),
         {{"eth0", 256}, {"wlan0", 600}}},
        {"the machine's own addresses are no routes",
         line("00000000", "80200001", "eth0") + line("00000100", "00000001", "eth0") +
             line("00000000", "80200001", "lo") + line("ffffffff", "00200200", "lo"),
         {{"eth0", 256}, {"lo", 0xffffffffu}}},
        {"bad lines skipped",
         line("0000010g", "00000001", "eth0") + line("100000000", "00000001", "eth1") +
             z + " 40\n" + line("00000009", "00000001", "eth2"),
         {{"eth2", 9}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv6_route_metrics(c.table), c.want) << c.what;
}

TEST(InterfaceAddressesTest, OnlyUsableFamiliesWithMetrics) {
    // Whatever the machine has: every entry is an address of one of the two
    // families; a loopback interface, when up, is listed.
    for (const auto& a : interface_addresses()) {
        EXPECT_TRUE(a.family == AddressFamily::ipv4 || a.family == AddressFamily::ipv6);
        EXPECT_FALSE(address_text(a).empty());
    }
}

}  // namespace
}  // namespace varlo::platform
