// A libmodbus RTU master polling the four point types of line_values.h
// every 100 ms. rtu_master DEVICE BAUD SECONDS; exits 0 when any poll got
// its answer.
#include <modbus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "line_values.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    modbus_t* ctx = modbus_new_rtu(argv[1], std::atoi(argv[2]), 'N', 8, 1);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "rtu_master: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(ctx, e2e::kUnit);
    modbus_set_response_timeout(ctx, 1, 0);
    const time_t end = std::time(nullptr) + std::atoi(argv[3]);
    uint8_t bits[64];
    uint16_t regs[64];
    int answered = 0;
    while (std::time(nullptr) < end) {
        answered += modbus_read_bits(ctx, e2e::kCoilAddress, e2e::kCoilCount, bits) > 0;
        answered +=
            modbus_read_input_bits(ctx, e2e::kInputBitAddress, e2e::kInputBitCount, bits) > 0;
        answered += modbus_read_registers(ctx, e2e::kHoldingAddress, e2e::kHoldingCount, regs) > 0;
        answered +=
            modbus_read_input_registers(ctx, e2e::kInputRegAddress, e2e::kInputRegCount, regs) > 0;
        usleep(100'000);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return answered > 0 ? 0 : 1;
}
