// The configuration model's records as the chip lays them out: the firmware's fields in its
// order, pointers 32 bits wide. gateway-check reads the model out of the chip's memory with
// these. They repeat the firmware's records (device_message.h) by hand, so chip_layout_check.cpp,
// compiled by the chip build, ties every field's offset and width to the firmware's own records
// as the chip compiler lays them out: a field added, moved or widened there fails that build.
#pragma once

#include <cstdint>

namespace gwcheck {

struct ChipReadModbus {
    uint8_t slaveAddress;
    uint8_t functionCode;
    uint8_t keyword[20];
    uint16_t registerAddress;
    uint8_t read_command_flag;
    uint8_t value[4];
    uint8_t rxLen;
    uint16_t registerByteNum;
    uint8_t decimalPoint;
    uint32_t nextParams;
};
struct ChipWriteModbus {
    uint8_t slaveAddress;
    uint16_t registerByteNum;
    uint8_t functionCode;
    uint8_t keyword[20];
    uint16_t registerAddress;
    uint8_t write_command_flag;
    uint32_t nextParams;
};
struct ChipReadDlt645 {
    uint8_t deviceID645[6];
    uint8_t keyword[20];
    uint32_t Identification;
    uint8_t data[9];
    uint8_t rxLen;
    uint32_t nextParams;
};
struct ChipParams {
    uint32_t node_read_modbus_command;
    uint32_t node_write_modbus_command;
    uint32_t node_read_dlt645_command;
};
struct ChipDevice {
    uint8_t aliveflag;
    uint8_t deviceID[20];
    uint8_t protocol;
    uint32_t params;
    uint8_t MDBbigLittleFormat;
    uint8_t MDBdataType;
    uint32_t nextDevice;
};
struct ChipGateway {
    uint8_t data_valid_flag;
    uint8_t host[20];
    uint16_t port;
    uint8_t messageTopic[50];
    uint8_t commandTopic[50];
    uint8_t deviceId[25];
    uint32_t pollTime;
    uint32_t inboundTime;
    uint8_t state;
    uint32_t baudrate;
    uint8_t dataBits;
    uint8_t stopBit;
    uint8_t checkBit;
    uint8_t gatewayId[10];
    uint8_t gatewayMode[10];
    uint8_t version[10];
    uint8_t gateName[10];
    uint32_t device_params;
};

// Every field of each record, as X(record, firmware's record, field), for the chip build's
// check: a field of the firmware's records that is not listed here shows there as a size or
// offset that differs.
#define GW_CHIP_READ_MODBUS_FIELDS(X)                         \
    X(ChipReadModbus, READ_MODBUS_COMMAND, slaveAddress)      \
    X(ChipReadModbus, READ_MODBUS_COMMAND, functionCode)      \
    X(ChipReadModbus, READ_MODBUS_COMMAND, keyword)           \
    X(ChipReadModbus, READ_MODBUS_COMMAND, registerAddress)   \
    X(ChipReadModbus, READ_MODBUS_COMMAND, read_command_flag) \
    X(ChipReadModbus, READ_MODBUS_COMMAND, value)             \
    X(ChipReadModbus, READ_MODBUS_COMMAND, rxLen)             \
    X(ChipReadModbus, READ_MODBUS_COMMAND, registerByteNum)   \
    X(ChipReadModbus, READ_MODBUS_COMMAND, decimalPoint)      \
    X(ChipReadModbus, READ_MODBUS_COMMAND, nextParams)
#define GW_CHIP_WRITE_MODBUS_FIELDS(X)                           \
    X(ChipWriteModbus, WRITE_MODBUS_COMMAND, slaveAddress)       \
    X(ChipWriteModbus, WRITE_MODBUS_COMMAND, registerByteNum)    \
    X(ChipWriteModbus, WRITE_MODBUS_COMMAND, functionCode)       \
    X(ChipWriteModbus, WRITE_MODBUS_COMMAND, keyword)            \
    X(ChipWriteModbus, WRITE_MODBUS_COMMAND, registerAddress)    \
    X(ChipWriteModbus, WRITE_MODBUS_COMMAND, write_command_flag) \
    X(ChipWriteModbus, WRITE_MODBUS_COMMAND, nextParams)
#define GW_CHIP_READ_DLT645_FIELDS(X)                      \
    X(ChipReadDlt645, READ_DLT645_COMMAND, deviceID645)    \
    X(ChipReadDlt645, READ_DLT645_COMMAND, keyword)        \
    X(ChipReadDlt645, READ_DLT645_COMMAND, Identification) \
    X(ChipReadDlt645, READ_DLT645_COMMAND, data)           \
    X(ChipReadDlt645, READ_DLT645_COMMAND, rxLen)          \
    X(ChipReadDlt645, READ_DLT645_COMMAND, nextParams)
#define GW_CHIP_PARAMS_FIELDS(X)                                      \
    X(ChipParams, PARAMS_PROTOCOL_COMMAND, node_read_modbus_command)  \
    X(ChipParams, PARAMS_PROTOCOL_COMMAND, node_write_modbus_command) \
    X(ChipParams, PARAMS_PROTOCOL_COMMAND, node_read_dlt645_command)
#define GW_CHIP_DEVICE_FIELDS(X)                     \
    X(ChipDevice, DEVICE_PARAMS, aliveflag)          \
    X(ChipDevice, DEVICE_PARAMS, deviceID)           \
    X(ChipDevice, DEVICE_PARAMS, protocol)           \
    X(ChipDevice, DEVICE_PARAMS, params)             \
    X(ChipDevice, DEVICE_PARAMS, MDBbigLittleFormat) \
    X(ChipDevice, DEVICE_PARAMS, MDBdataType)        \
    X(ChipDevice, DEVICE_PARAMS, nextDevice)
#define GW_CHIP_GATEWAY_FIELDS(X)                   \
    X(ChipGateway, GATEWAY_PARAMS, data_valid_flag) \
    X(ChipGateway, GATEWAY_PARAMS, host)            \
    X(ChipGateway, GATEWAY_PARAMS, port)            \
    X(ChipGateway, GATEWAY_PARAMS, messageTopic)    \
    X(ChipGateway, GATEWAY_PARAMS, commandTopic)    \
    X(ChipGateway, GATEWAY_PARAMS, deviceId)        \
    X(ChipGateway, GATEWAY_PARAMS, pollTime)        \
    X(ChipGateway, GATEWAY_PARAMS, inboundTime)     \
    X(ChipGateway, GATEWAY_PARAMS, state)           \
    X(ChipGateway, GATEWAY_PARAMS, baudrate)        \
    X(ChipGateway, GATEWAY_PARAMS, dataBits)        \
    X(ChipGateway, GATEWAY_PARAMS, stopBit)         \
    X(ChipGateway, GATEWAY_PARAMS, checkBit)        \
    X(ChipGateway, GATEWAY_PARAMS, gatewayId)       \
    X(ChipGateway, GATEWAY_PARAMS, gatewayMode)     \
    X(ChipGateway, GATEWAY_PARAMS, version)         \
    X(ChipGateway, GATEWAY_PARAMS, gateName)        \
    X(ChipGateway, GATEWAY_PARAMS, device_params)
#define GW_CHIP_RECORDS(X)                   \
    X(ChipReadModbus, READ_MODBUS_COMMAND)   \
    X(ChipWriteModbus, WRITE_MODBUS_COMMAND) \
    X(ChipReadDlt645, READ_DLT645_COMMAND)   \
    X(ChipParams, PARAMS_PROTOCOL_COMMAND)   \
    X(ChipDevice, DEVICE_PARAMS)             \
    X(ChipGateway, GATEWAY_PARAMS)
#define GW_CHIP_FIELDS(X)          \
    GW_CHIP_READ_MODBUS_FIELDS(X)  \
    GW_CHIP_WRITE_MODBUS_FIELDS(X) \
    GW_CHIP_READ_DLT645_FIELDS(X)  \
    GW_CHIP_PARAMS_FIELDS(X)       \
    GW_CHIP_DEVICE_FIELDS(X) GW_CHIP_GATEWAY_FIELDS(X)

}  // namespace gwcheck
