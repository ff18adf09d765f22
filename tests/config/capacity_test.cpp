// How much configuration fits in the firmware heap beside the download buffer, and what the
// parser does when the heap runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "device_message.h"
#include "heap.h"

using namespace config_test;

namespace {

// Measures how large a configuration the 64 KB firmware heap can hold while the start-up's buffers
// are still allocated, and checks that parsing degrades cleanly when memory runs out.
// parse_as_downloaded() recreates the start-up's heap layout and runs the parser; the tests then
// walk the resulting model and compare node counts and heap use. largest_fit() repeats this with
// generated documents of growing size. The model, the protocol setting and the heap are global, so
// reset() has to come before each parse.
constexpr size_t kHeapSize = 64 * 1024;
constexpr size_t kDownloadBuffer = 47104;
// The start-up holds the gateway identifier (24 bytes) and the request URL (100 bytes) while the
// download runs.
constexpr size_t kIdentifierBuffer = 24;
constexpr size_t kUrlBuffer = 100;
// The modem's trailer line behind the file in the download buffer ("\r\n+QFDWL: 47104,abcd\r\n").
constexpr size_t kTrailerRoom = 24;

// Clears the model together with the heap: after the heap reset its pointers would lead into
// memory that is handed out again.
void reset() {
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    protocol = 0;
    gw_fw_heap_reset();
}

// Parses `doc` as the start-up does: identifier and URL buffers, then the download buffer
// holding the document. Returns false when the document cannot be downloaded whole.
bool parse_as_downloaded(const std::string& doc) {
    reset();
    // The largest document accepted is 47104 - 24 = 47080 bytes. The room kept free also
    // guarantees zero bytes behind the text, which end the string for the parser.
    if (doc.size() + kTrailerRoom > kDownloadBuffer) {
        return false;
    }
    // The three blocks are not released here, so the model has to fit beside them; the next
    // reset() drops them.
    void* id = gw_fw_malloc(kIdentifierBuffer);
    void* url = gw_fw_malloc(kUrlBuffer);
    char* buffer = static_cast<char*>(gw_fw_malloc(kDownloadBuffer));
    EXPECT_NE(id, nullptr);
    EXPECT_NE(url, nullptr);
    EXPECT_NE(buffer, nullptr);
    // The expectations above do not stop the function, so a failed allocation has to be caught
    // before the buffer is written.
    if (buffer == nullptr) {
        return false;
    }
    std::memset(buffer, 0, kDownloadBuffer);
    std::memcpy(buffer, doc.data(), doc.size());
    addGatewayParams(buffer);
    // True means that the document was handed to the parser, not that all of it found room.
    // Callers detect a heap shortage from the nodes in the model.
    return true;
}

class ConfigCapacity : public ::testing::Test {
  protected:
    // Resetting on both sides keeps the global model of one test from reaching the next.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string; the checks on the parsed content then
    // fail.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string example() {
    return read_file(GW_SOURCE_DIR "/tests/data/gateway-config.json");
}

size_t nodes_in_model() {
    size_t n = 0;
    for (const DEVICE_PARAMS* d : devices()) {
        // A device and its parameter holder count as one node, although they occupy two heap
        // blocks.
        n += 1 + modbus_points(d).size() + write_commands(d).size() + meter_points(d).size();
    }
    return n;
}

TEST_F(ConfigCapacity, ExampleDocumentDescribesTheRealisticGateway) {
    const std::string doc = example();
    ASSERT_TRUE(parse_as_downloaded(doc));
    const GATEWAY_PARAMS& g = gateway_config_params;
    EXPECT_EQ(text(g.host), "127.0.0.1");
    EXPECT_EQ(g.port, 1883);
    EXPECT_EQ(text(g.deviceId), "GW-EC800M-0001");
    EXPECT_EQ(g.inboundTime, 60000u);
    EXPECT_EQ(g.baudrate, 9600u);
    EXPECT_EQ(g.dataBits, 8);
    EXPECT_EQ(g.stopBit, 1);
    EXPECT_EQ(g.checkBit, 2);
    auto devs = devices();
    ASSERT_EQ(devs.size(), 4u);
    const struct {
        uint8_t protocol;
        size_t reads, writes, meter;
    } shape[] = {{MODBUS, 4, 2, 0}, {MODBUS, 6, 2, 0}, {DLT645_07, 0, 0, 6}, {DLT645_97, 0, 0, 3}};
    // Gathered over all devices and checked after the loop: the example must contain 4-byte
    // registers, coil reads, and holding registers both with and without decimals.
    bool four_byte = false, coil = false, decimals = false, whole = false;
    for (size_t i = 0; i < devs.size(); ++i) {
        SCOPED_TRACE(text(devs[i]->deviceID));
        EXPECT_EQ(devs[i]->protocol, shape[i].protocol);
        EXPECT_EQ(modbus_points(devs[i]).size(), shape[i].reads);
        EXPECT_EQ(write_commands(devs[i]).size(), shape[i].writes);
        EXPECT_EQ(meter_points(devs[i]).size(), shape[i].meter);
        for (const READ_MODBUS_COMMAND* p : modbus_points(devs[i])) {
            four_byte |= p->registerByteNum == 4;
            coil |= p->functionCode == 1;
            decimals |= p->functionCode == 3 && p->decimalPoint != 0;
            whole |= p->functionCode == 3 && p->decimalPoint == 0;
        }
        for (const READ_DLT645_COMMAND* p : meter_points(devs[i])) {
            EXPECT_NE(hex(p->deviceID645, 6), "00 00 00 00 00 00");
        }
    }
    EXPECT_TRUE(four_byte && coil && decimals && whole);
    std::vector<int> write_codes;
    for (const WRITE_MODBUS_COMMAND* c : write_commands(devs[0])) {
        write_codes.push_back(c->functionCode);
    }
    // The commands keep their order from the document: the register write (6) comes before the
    // coil write (5).
    EXPECT_EQ(write_codes, (std::vector<int>{6, 5}));
    EXPECT_EQ(meter_points(devs[2])[2]->Identification, 0x02010100u);
    EXPECT_EQ(meter_points(devs[3])[0]->Identification, 0xB611u);
}

TEST_F(ConfigCapacity, ExampleFitsBesideTheDownloadBufferWithRoomToSpare) {
    const std::string doc = example();
    ASSERT_TRUE(parse_as_downloaded(doc));
    // With an 8-byte header and rounding up to 8, the blocks take 32, 112 and 47112 bytes, which
    // leaves 18280 of 65536.
    const size_t beside =
        kHeapSize - block(kIdentifierBuffer) - block(kUrlBuffer) - block(kDownloadBuffer);
    const size_t model = model_heap_bytes();
    // Everything the parser allocated is in the model (no stray temporaries, nothing leaked).
    EXPECT_EQ(gw_fw_heap_used(), kHeapSize - beside + model);
    std::cout << "example document: " << doc.size() << " bytes, " << devices().size()
              << " devices, " << nodes_in_model() << " nodes, model " << model << " of " << beside
              << " heap bytes beside the download buffer\n";
    // The model must stay below a quarter of that space, 4570 bytes.
    EXPECT_LT(model * 4, beside);
}

// Heap bytes beside the start-up's buffers while the parser runs.
constexpr size_t kBeside = kHeapSize - ((kIdentifierBuffer + 8 + 7) & ~size_t{7}) -
                           ((kUrlBuffer + 8 + 7) & ~size_t{7}) -
                           ((kDownloadBuffer + 8 + 7) & ~size_t{7});

// Largest count of one repeated unit whose whole model still fits beside the download buffer
// (the node count grows with the units until the heap runs out); also whether the document
// would have outgrown the download buffer first.
struct Fit {
    size_t units = 0;
    size_t document_bytes = 0;
    bool limited_by_document = false;
};

template <typename MakeDoc>
Fit largest_fit(MakeDoc make, size_t nodes_per_unit, size_t fixed_nodes) {
    // Tries one size. A document too long for the buffer sets the flag; a heap shortage shows as
    // fewer nodes than the document describes. The unit count and document size are written only
    // on success.
    auto fits = [&](size_t n, Fit& fit) {
        const std::string doc = make(n);
        if (!parse_as_downloaded(doc)) {
            fit.limited_by_document = true;
            return false;
        }
        if (nodes_in_model() != fixed_nodes + n * nodes_per_unit) {
            return false;
        }
        fit.units = n;
        fit.document_bytes = doc.size();
        return true;
    };
    Fit fit;
    // Throughout the search, low is a size that fits and high one that may not. If 20 units are
    // the limit, doubling passes 1 to 16 and fails at 32; halving then tries 24, 20, 22 and 21 and
    // ends with low at 20.
    size_t low = 0, high = 1;
    while (fits(high, fit)) {
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        size_t mid = (low + high) / 2;
        // A separate result for each probe, so that a failed one does not overwrite the best fit
        // found so far.
        Fit probe;
        if (fits(mid, probe)) {
            low = mid;
            fit = probe;
        } else {
            high = mid;
            fit.limited_by_document = probe.limited_by_document;
        }
    }
    if (low > 0 && fit.units != low) {
        fits(low, fit);
    }
    return fit;
}

std::string number(const std::string& prefix, size_t i) {
    return prefix + std::to_string(i);
}

TEST_F(ConfigCapacity, DevicesAndPointsThatFitBesideTheDownloadBuffer) {
    // A device costs two blocks, its own and the holder of its command lists.
    const size_t device_bytes =
        block(sizeof(DEVICE_PARAMS)) + block(sizeof(PARAMS_PROTOCOL_COMMAND));
    const size_t read_bytes = block(sizeof(READ_MODBUS_COMMAND));
    const size_t write_bytes = block(sizeof(WRITE_MODBUS_COMMAND));
    const size_t meter_bytes = block(sizeof(READ_DLT645_COMMAND));

    // Modbus devices like the example's drive: six read points, two write commands.
    auto modbus_devices = [](size_t n) {
        // Slave addresses wrap within 1 to 247, the range Modbus allows for single devices. Points
        // 0 to 3 read 2 bytes and points 4 and 5 read 4.
        std::vector<std::string> list;
        for (size_t d = 0; d < n; ++d) {
            std::vector<std::string> points, commands;
            for (int p = 0; p < 6; ++p) {
                points.push_back(modbus_point(number("point", p), 1, 3, int(d % 247 + 1), 4096 + p,
                                              p < 4 ? 2 : 4));
            }
            commands.push_back(write_command("targetFrequency", 2, 6, int(d % 247 + 1), 8193));
            commands.push_back(write_command("runCommand", 2, 5, int(d % 247 + 1), 16));
            list.push_back(modbus_device(number("VFD-", d), points, commands));
        }
        return gateway_doc(list);
    };
    auto one_modbus_device = [](size_t n) {
        std::vector<std::string> points;
        for (size_t p = 0; p < n; ++p) {
            points.push_back(modbus_point(number("r", p), 1, 3, 1, int(p), 2));
        }
        return gateway_doc({modbus_device("PLC", points, {write_command("w", 2, 6, 1, 0)})});
    };
    auto meters = [](size_t n) {
        static const long long ids[] = {0, 65536, 33620224, 33685760, 33751040, 41943042};
        std::vector<std::string> list;
        for (size_t d = 0; d < n; ++d) {
            // Twelve digits and the terminator. Adding the index gives each meter an address of
            // its own.
            char address[13];
            std::snprintf(address, sizeof address, "%012zu", 210220000000 + d);
            std::vector<std::string> points;
            for (long long id : ids) {
                points.push_back(meter_point(id, number("item", size_t(id % 97)), address));
            }
            list.push_back(meter_device(number("METER-", d), DLT645_07, points));
        }
        return gateway_doc(list);
    };
    auto one_meter = [](size_t n) {
        std::vector<std::string> points;
        for (size_t p = 0; p < n; ++p) {
            points.push_back(meter_point(33620224, number("m", p), "000012345678"));
        }
        return gateway_doc({meter_device("METER", DLT645_07, points)});
    };

    // The last two arguments of largest_fit() are nodes per unit and nodes present at any size. A
    // Modbus device is 1 + 6 + 2 = 9 nodes; in the single-device document each point is one node
    // beside 2 fixed ones, the device and its write command.
    const struct {
        const char* what;
        Fit fit;
        size_t unit_bytes;
    } results[] = {
        {"Modbus devices of 6 reads + 2 writes", largest_fit(modbus_devices, 9, 0),
         device_bytes + 6 * read_bytes + 2 * write_bytes},
        {"read points in one Modbus device", largest_fit(one_modbus_device, 1, 2), read_bytes},
        {"meters of 6 points", largest_fit(meters, 7, 0), device_bytes + 6 * meter_bytes},
        {"points in one meter", largest_fit(one_meter, 1, 1), meter_bytes},
    };
    std::cout << "heap beside the download buffer: " << kBeside
              << " bytes; node blocks: device and holder " << device_bytes << ", Modbus read "
              << read_bytes << ", write " << write_bytes << ", meter point " << meter_bytes << "\n";
    for (const auto& r : results) {
        std::cout << r.what << ": " << r.fit.units << " (document " << r.fit.document_bytes
                  << " bytes"
                  << (r.fit.limited_by_document ? ", limited by the download buffer" : "") << ")\n";
        // The parser wastes nothing: what fits is what the node sizes allow (less the fixed part
        // of the document's model), unless the document outgrows the download buffer first.
        if (!r.fit.limited_by_document) {
            // The deduction covers the fixed nodes of the single-device documents and leaves a
            // margin. Integer division drops the part of a unit that would not fit.
            EXPECT_GE(r.fit.units, (kBeside - 2 * device_bytes - write_bytes) / r.unit_bytes)
                << r.what;
        }
        // This minimum also holds for documents that outgrow the download buffer before the heap
        // is full.
        EXPECT_GE(r.fit.units, 20u) << r.what;
    }
}

// The heap runs out at every possible point of the example: the parse stops, the model holds a
// leading part of the full model with only complete nodes, and nothing is left allocated beside
// it.
TEST_F(ConfigCapacity, HeapExhaustionKeepsAConsistentLeadingPartOfTheModel) {
    const std::string doc = example();
    auto parse_with_free = [&](size_t free_bytes) {
        reset();
        // The filler's 8-byte header is part of what it takes: for 16 free bytes it asks for 65512
        // and occupies 65520 of 65536.
        void* filler = gw_fw_malloc(kHeapSize - free_bytes - 8);
        EXPECT_NE(filler, nullptr);
        const size_t used_before = gw_fw_heap_used();
        // The document is in host memory here, so the firmware heap is left to the filler and the
        // model.
        std::vector<char> buffer(doc.begin(), doc.end());
        buffer.push_back('\0');
        addGatewayParams(buffer.data());
        // Up to 8 bytes beyond the model are tolerated. The arithmetic is unsigned, so a model
        // larger than the heap use would wrap to a huge number and fail as well.
        EXPECT_LE(gw_fw_heap_used() - used_before - model_heap_bytes(), 8u) << free_bytes;
        return flatten();
    };
    reset();
    std::vector<char> buffer(doc.begin(), doc.end());
    buffer.push_back('\0');
    addGatewayParams(buffer.data());
    // The reference is parsed with the whole heap available; each limited run below is compared
    // with it entry by entry.
    const std::vector<std::string> full = flatten();
    const size_t model = model_heap_bytes();
    // Keeps the comparison meaningful: with an empty reference every result would trivially be a
    // leading part.
    ASSERT_GT(full.size(), 20u);

    size_t previous = 0;
    // Steps of 8 match the heap's rounding, so each distinct amount of free space is tried. The 64
    // bytes past the model size include runs in which everything fits.
    for (size_t free_bytes = 16; free_bytes <= model + 64; free_bytes += 8) {
        SCOPED_TRACE(free_bytes);
        const std::vector<std::string> got = parse_with_free(free_bytes);
        // Must hold before the next check, which would otherwise read past the end of the full
        // list.
        ASSERT_LE(got.size(), full.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin()));
        for (const DEVICE_PARAMS* d : devices()) {
            ASSERT_NE(d->params, nullptr);
        }
        // More free memory must not produce a smaller model.
        EXPECT_GE(got.size(), previous);
        previous = got.size();
        // Free space of exactly the model's size is already enough, so the parser may not need
        // extra memory for temporary blocks.
        if (free_bytes >= model) {
            EXPECT_EQ(got, full);
        }
    }
    EXPECT_EQ(previous, full.size());
}

}  // namespace
