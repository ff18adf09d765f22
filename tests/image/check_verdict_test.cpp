// gateway-check's verdict is the chip's: for documents of several shapes, the largest that fits
// the chip's heap and the smallest that does not, the model the checker reports holds exactly what
// the chip image holds after its own start-up on the emulated core (download through the modem
// model, parse beside the download buffer).
#include <functional>
#include <string>

#include "chip_parse.h"
#include "ec800m.h"
#include "check_document.h"
#include "image_fixture.h"

namespace image_test {
namespace {

struct Counts {
    int devices = 0, modbus_reads = 0, writes = 0, meter_reads = 0;
    bool operator==(const Counts& o) const {
        return devices == o.devices && modbus_reads == o.modbus_reads && writes == o.writes &&
               meter_reads == o.meter_reads;
    }
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{devices " << c.devices << ", Modbus reads " << c.modbus_reads << ", writes "
              << c.writes << ", meter reads " << c.meter_reads << "}";
}

Counts count(const GATEWAY_PARAMS& g) {
    Counts c;
    for (const DEVICE_PARAMS* d = g.device_params; d != nullptr; d = d->nextDevice) {
        ++c.devices;
        if (d->params == nullptr) {
            continue;
        }
        for (auto* p = d->params->node_read_modbus_command; p != nullptr; p = p->nextParams) {
            ++c.modbus_reads;
        }
        for (auto* p = d->params->node_write_modbus_command; p != nullptr; p = p->nextParams) {
            ++c.writes;
        }
        for (auto* p = d->params->node_read_dlt645_command; p != nullptr; p = p->nextParams) {
            ++c.meter_reads;
        }
    }
    return c;
}

std::string head() {
    return R"({"deviceId":"GW-EC800M-0001","host":"127.0.0.1","port":1883,)"
           R"("commandTopic":"iot/transmit/GW-EC800M-0001/command",)"
           R"("messageTopic":"iot/transmit/GW-EC800M-0001/message","pollTime":1000,)"
           R"("inboundTime":600000,"baudrate":9600,"dataBit":8,"stopBit":1,"checkBit":2,)"
           R"("deviceList":[)";
}
std::string modbus_point(int i) {
    return R"({"identifier":"p)" + std::to_string(i) +
           R"(","precise":0,"rFunctionCode":3,"slaveAddress":1,"registerAddress":)" +
           std::to_string(i) + R"(,"registerByteNum":2})";
}
std::string modbus_device(const std::string& id, int points, int first = 0) {
    std::string s = R"({"deviceId":")" + id +
                    R"(","protocol":3,"bigLittleFormat":1,"dataType":1,"sensorData":[)";
    for (int i = 0; i < points; ++i) {
        s += (i ? "," : "") + modbus_point(first + i);
    }
    return s + R"(],"commandData":[{"identifier":"w","registerByteNum":2,"wFunctionCode":6,)"
               R"("slaveAddress":1,"registerAddress":1}]})";
}

struct Shape {
    const char* name;
    std::function<std::string(int)> document;
    int most;  // a size whose document the download still takes whole
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

const Shape kShapes[] = {
    {"ModbusPoints", [](int n) { return head() + modbus_device("BIG", n) + "]}"; }, 420},
    {"MeterPoints",
     [](int n) {
         std::string s = head() + R"({"deviceId":"METER","protocol":1,"sensorData":[)";
         for (int i = 0; i < n; ++i) {
             s += (i ? "," : "") + std::string(R"({"identifier645":33620224,"identifier":"v)") +
                  std::to_string(i) + R"(","deviceID645":"210220003011"})";
         }
         return s + "]}]}";
     },
     560},
    {"ManyDevices",
     [](int n) {
         std::string s = head();
         for (int i = 0; i < n; ++i) {
             s += (i ? "," : "") + modbus_device("D" + std::to_string(i), 2, 2 * i);
         }
         return s + "]}";
     },
     100},
};

class CheckVerdict : public ImageSystem, public ::testing::WithParamInterface<Shape> {
  protected:
    struct Verdict {
        Counts counts;
        bool fits;
    };
    // The checker's verdict on a document, as served.
    static Verdict checker(const std::string& served) {
        gwcheck::Report r = gwcheck::check_document(served, chip_elf());
        EXPECT_TRUE(r.chip) << "the checker did not run the chip image";
        bool stopped = false;
        for (const auto& p : r.problems) {
            stopped = stopped || p.find("does not fit the heap") != std::string::npos;
        }
        return {count(gateway_config_params), !stopped};
    }
    // What the chip image holds after its start-up with `document` served.
    Counts chip(const std::string& document) {
        start(document, on_chip());
        EXPECT_TRUE(run_to_ready()) << "the image did not complete its start-up";
        GATEWAY_PARAMS m{};
        std::string error;
        EXPECT_TRUE(gwcheck::read_chip_model(core(), &m, &error)) << error;
        const Counts c = count(m);
        EXPECT_EQ(gw->board().fault_count(), 0u);
        gw.reset();
        sub.reset();
        subscribed = false;
        reset_consumed();
        return c;
    }
    std::string served(const std::string& document) const {
        return rig::serve_form(document, "127.0.0.1", broker.port());
    }
};

TEST_P(CheckVerdict, EqualsTheChipImagesAtTheEdgeOfTheHeap) {
    const Shape& shape = GetParam();
    // The largest size the checker says fits: it fits at 1, and not at the most the download
    // takes.
    int lo = 1;
    int hi = shape.most;
    ASSERT_LE(served(shape.document(hi)).size(), static_cast<size_t>(HTTP_DOCUMENT_MAX));
    ASSERT_TRUE(checker(served(shape.document(lo))).fits);
    ASSERT_FALSE(checker(served(shape.document(hi))).fits);
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        (checker(served(shape.document(mid))).fits ? lo : hi) = mid;
    }
    for (const int n : {lo, hi}) {
        SCOPED_TRACE(std::string(shape.name) + " of " + std::to_string(n));
        const std::string doc = served(shape.document(n));
        const Verdict v = checker(doc);
        const Counts on_chip = chip(shape.document(n));
        EXPECT_EQ(v.counts, on_chip);
        EXPECT_EQ(v.fits, n == lo);
        if (n == hi) {
            // The comparison tells layouts apart: the host build's parser, whose records are
            // 64-bit, holds less at the chip's limit.
            gwcheck::Report host = gwcheck::check_document(doc);
            EXPECT_FALSE(host.chip);
            EXPECT_FALSE(count(gateway_config_params) == on_chip) << on_chip;
        }
    }
    std::printf("%s: %d fit the chip's heap, %d do not\n", shape.name, lo, hi);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CheckVerdict, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace image_test
