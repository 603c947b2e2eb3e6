// Graph endpoints of device-tree nodes and the supplier links recorded from
// a node's properties, over trees compiled by dtc.
#include <gtest/gtest.h>
#include "of_fixture.h"
#include <ovrel/of_graph.h>
#include <ovrel/property.h>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

// The driver core's side, recorded: which consumer node depends on which.
static std::vector<std::pair<fwnode_handle *, fwnode_handle *>> recorded_links;
static bool strict_policy;

int fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags)
{
    recorded_links.emplace_back(con, sup);
    return 0;
}
bool fw_devlink_is_strict(void) { return strict_policy; }

static std::string node_path(fwnode_handle *fw)
{
    std::string path;
    for (device_node *np = to_of_node(fw); np && np->parent; np = np->parent)
        path = "/" + std::string(np->full_name) + path;
    return path;
}

// "consumer -> supplier" for every link recorded while adding node's links.
static std::vector<std::string> links_of(device_node *np)
{
    recorded_links.clear();
    EXPECT_EQ(of_fwnode_add_links(of_fwnode_handle(np)), 0);
    std::vector<std::string> out;
    for (auto &[con, sup] : recorded_links)
        out.push_back(node_path(con) + " -> " + node_path(sup));
    return out;
}

static const char *supplier_dts = R"(/ {
    #address-cells = <1>;
    #size-cells = <0>;
    intc: intc { interrupt-controller; #interrupt-cells = <1>; };
    clk: clk { #clock-cells = <1>; };
    reg: regulator { };
    gpio: gpio { gpio-controller; #gpio-cells = <2>; };
    dma: dma { #dma-cells = <1>; };
    off: disabled-bus {
        status = "disabled";
        inner: regulator { };
    };
    present: bus-with-device {
        sub: regulator { };
    };
    consumer {
        interrupt-parent = <&intc>;
        interrupts = <5>;
        clocks = <&clk 3>, <&clk 4>;
        vdd-supply = <&reg>;
        -supply = <&reg>;
        enable-gpios = <&gpio 1 0>;
        ti,nr-gpios = <&gpio>;
        dmas = <&dma 1>;
        a-supply = <&inner>;
        b-supply = <&sub>;
    };
    gpio-ctl {
        gpio-controller;
        #gpio-cells = <2>;
        hog { gpio-hog; gpios = <&gpio 2 0>; };
    };
    video {
        compatible = "test,video";
        port { ep_video: endpoint { remote-endpoint = <&ep_panel>; }; };
    };
    panel {
        compatible = "test,panel";
        ports {
            #address-cells = <1>;
            #size-cells = <0>;
            port@0 {
                reg = <0>;
                #address-cells = <1>;
                #size-cells = <0>;
                ep_panel: endpoint@0 { reg = <0>; remote-endpoint = <&ep_video>; };
                endpoint@1 { reg = <1>; remote-endpoint = <&ep_off>; };
            };
            port@1 {
                reg = <1>;
                ep_p1: endpoint { remote-endpoint = <&ep_video>; };
                stray { };
            };
        };
    };
    offdev {
        compatible = "test,off";
        status = "disabled";
        port { ep_off: endpoint { remote-endpoint = <&ep_panel>; }; };
    };
};)";

TEST(OfSupplierLinks, BindingRules)
{
    DtTree t(supplier_dts);
    // a node above the regulator already has a device: the link is made
    alignas(16) static char fake[64]; // only its address is looked at
    t.node("/bus-with-device")->fwnode.dev = (device *)fake;
    strict_policy = false;
    std::vector<std::string> want = {
        "/consumer -> /intc",           // interrupt-parent
        "/consumer -> /intc",           // interrupts
        "/consumer -> /clk",            // clocks, both entries
        "/consumer -> /clk",
        "/consumer -> /regulator",      // vdd-supply; "-supply" is no name
        "/consumer -> /gpio",           // enable-gpios; ",nr-gpios" is a count
        "/consumer -> /bus-with-device/regulator", // b-supply; a-supply sits in a disabled bus
    };
    EXPECT_EQ(links_of(t.node("/consumer")), want);
    // optional bindings count only under the strict policy
    strict_policy = true;
    auto strict = links_of(t.node("/consumer"));
    strict_policy = false;
    EXPECT_EQ(std::count(strict.begin(), strict.end(), "/consumer -> /dma"), 1);
    EXPECT_EQ(strict.size(), want.size() + 1);
    // a hog's lines are not a dependency
    EXPECT_TRUE(links_of(t.node("/gpio-ctl/hog")).empty());
    t.node("/bus-with-device")->fwnode.dev = nullptr;
}

TEST(OfSupplierLinks, GraphLinksDevices)
{
    DtTree t(supplier_dts);
    // the device owning the endpoint depends on the device at the other end
    EXPECT_EQ(links_of(t.node("/video/port/endpoint")), std::vector<std::string>{"/video -> /panel"});
    EXPECT_EQ(links_of(t.node("/panel/ports/port@0/endpoint@0")), std::vector<std::string>{"/panel -> /video"});
    // not a device-tree node
    fwnode_handle other{};
    EXPECT_EQ(of_fwnode_add_links(&other), -EINVAL);
}

TEST(OfGraph, Walk)
{
    DtTree t(supplier_dts);
    device_node *panel = t.node("/panel");
    EXPECT_TRUE(of_graph_is_present(panel));
    EXPECT_FALSE(of_graph_is_present(t.node("/clk")));
    std::vector<device_node *> eps;
    device_node *ep;
    for_each_endpoint_of_node(panel, ep)
        eps.push_back(ep);
    ASSERT_EQ(eps.size(), 4u); // port 1's stray child is a child too
    EXPECT_EQ(eps[0], t.node("/panel/ports/port@0/endpoint@0"));
    EXPECT_EQ(eps[1], t.node("/panel/ports/port@0/endpoint@1"));
    EXPECT_EQ(eps[2], t.node("/panel/ports/port@1/endpoint"));
    EXPECT_EQ(of_graph_get_port_count(panel), 2u);
    EXPECT_EQ(of_graph_get_port_by_id(panel, 1), t.node("/panel/ports/port@1"));
    EXPECT_EQ(of_graph_get_port_by_id(panel, 7), nullptr);

    of_endpoint e;
    ASSERT_EQ(of_graph_parse_endpoint(eps[1], &e), 0);
    EXPECT_EQ(e.port, 0u);
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(of_graph_get_endpoint_by_regs(panel, 1, -1), eps[2]);
    EXPECT_EQ(of_graph_get_endpoint_by_regs(panel, -1, 1), eps[1]);
    EXPECT_EQ(of_graph_get_endpoint_by_regs(panel, 2, -1), nullptr);

    EXPECT_EQ(of_graph_get_remote_port_parent(eps[0]), t.node("/video"));
    EXPECT_EQ(of_graph_get_remote_port(eps[0]), t.node("/video/port"));
    EXPECT_EQ(of_graph_get_remote_node(panel, 0, 0), t.node("/video"));
    // the other end is disabled
    EXPECT_EQ(of_graph_get_remote_node(panel, 0, 1), nullptr);
    EXPECT_EQ(of_graph_get_remote_node(panel, 5, 0), nullptr);
    // a port without "ports" above it
    EXPECT_EQ(of_graph_get_port_parent(t.node("/video/port/endpoint")), t.node("/video"));
    EXPECT_EQ(of_graph_get_endpoint_count(t.node("/video")), 1u);
    EXPECT_EQ(of_graph_get_next_endpoint(t.node("/clk"), nullptr), nullptr);

    // the port walk skips a child that is not an endpoint
    device_node *port1 = t.node("/panel/ports/port@1");
    device_node *first = of_graph_get_next_port_endpoint(port1, nullptr);
    EXPECT_EQ(first, eps[2]);
    EXPECT_EQ(of_graph_get_next_port_endpoint(port1, first), nullptr);
}

TEST(OfGraph, FirmwareNodeSlots)
{
    DtTree t(supplier_dts);
    fwnode_handle *panel = of_fwnode_handle(t.node("/panel"));
    fwnode_handle *ep = fwnode_graph_get_next_endpoint(panel, nullptr);
    ASSERT_EQ(ep, of_fwnode_handle(t.node("/panel/ports/port@0/endpoint@0")));
    fwnode_endpoint fe{};
    ASSERT_EQ(fwnode_graph_parse_endpoint(ep, &fe), 0);
    EXPECT_EQ(fe.port, 0u);
    EXPECT_EQ(fe.id, 0u);
    EXPECT_EQ(fe.local_fwnode, ep);
    EXPECT_EQ(fwnode_graph_get_remote_port_parent(ep), of_fwnode_handle(t.node("/video")));
    // the port's parent skips "ports"
    EXPECT_EQ(fwnode_graph_get_port_parent(ep), panel);
}
