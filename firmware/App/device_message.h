// Gateway configuration model and the parser of the configuration document.
//
// The model is one static record, gateway_config_params, plus heap nodes that the parser
// allocates once at start-up and that are never freed: a list of devices, each owning a holder
// with three lists (Modbus read points, Modbus write commands, DL/T 645 read points), all in
// document order.
#pragma once

#include <cstddef>
#include <cstdint>

// Device protocol codes (the `protocol` field of DEVICE_PARAMS).
#define DLT645_07 1
#define DLT645_97 2
#define MODBUS 3

// Values of the RS-485 receiver selector `protocol` (not the device protocol codes).
#define PROTOCOL_SELECT_NONE 0
#define PROTOCOL_SELECT_DLT645 1
#define PROTOCOL_SELECT_MODBUS 2

struct READ_MODBUS_COMMAND {
    uint8_t slaveAddress;
    uint8_t functionCode;
    uint8_t keyword[20];
    uint16_t registerAddress;
    uint8_t read_command_flag;
    uint8_t value[4];
    uint8_t rxLen;
    uint16_t registerByteNum;
    uint8_t decimalPoint;
    READ_MODBUS_COMMAND* nextParams;
};

struct WRITE_MODBUS_COMMAND {
    uint8_t slaveAddress;
    uint16_t registerByteNum;
    uint8_t functionCode;
    uint8_t keyword[20];
    uint16_t registerAddress;
    uint8_t write_command_flag;
    WRITE_MODBUS_COMMAND* nextParams;
};

struct READ_DLT645_COMMAND {
    uint8_t deviceID645[6];
    uint8_t keyword[20];
    uint32_t Identification;
    uint8_t data[9];
    uint8_t rxLen;
    READ_DLT645_COMMAND* nextParams;
};

struct PARAMS_PROTOCOL_COMMAND {
    READ_MODBUS_COMMAND* node_read_modbus_command;
    WRITE_MODBUS_COMMAND* node_write_modbus_command;
    READ_DLT645_COMMAND* node_read_dlt645_command;
};

struct DEVICE_PARAMS {
    uint8_t aliveflag;
    uint8_t deviceID[20];
    uint8_t protocol;
    PARAMS_PROTOCOL_COMMAND* params;
    uint8_t MDBbigLittleFormat;
    uint8_t MDBdataType;
    DEVICE_PARAMS* nextDevice;
};

struct GATEWAY_PARAMS {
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
    DEVICE_PARAMS* device_params;
};

extern GATEWAY_PARAMS gateway_config_params;

// RS-485 receiver selector, read by the USART1 interrupt: 1 DL/T 645, 2 Modbus, 0 nobody.
extern volatile uint8_t protocol;

GATEWAY_PARAMS* get_gateway_config_params(void);

// The parser. It works in place on the NUL-terminated document and overwrites the closing brace
// of every device, read-point and write-command object it consumes with 'A'.
void addGatewayParams(char* gatewayString);
void addDevice(char* deviceString);
void addSensorListParams(char* paramString, DEVICE_PARAMS* device);
void addCommandListParams(char* paramString, DEVICE_PARAMS* device);

// The integer after the first occurrence of `field` in `data`, read as strtol reads base 10
// (saturating at the 32-bit limits); 0 when `field` does not occur or no digit follows.
int parseIntField(const char* data, const char* field);

// Copies the text after the first occurrence of `field` in `data`, up to the next double quote,
// into `value` (room for `size` bytes including the terminator). `value` is left as it was when
// the key is missing, the text is empty, unterminated or does not fit.
void parseStringField(const char* data, const char* field, char* value, size_t size);
