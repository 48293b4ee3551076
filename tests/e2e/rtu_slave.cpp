// A libmodbus RTU slave holding the values of line_values.h.
//   rtu_slave DEVICE BAUD SECONDS
#include <modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "line_values.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    modbus_t* ctx = modbus_new_rtu(argv[1], std::atoi(argv[2]), 'N', 8, 1);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "rtu_slave: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(ctx, e2e::kUnit);
    modbus_mapping_t* map = modbus_mapping_new(64, 64, 256, 256);
    for (int a = 0; a < 64; ++a) {
        map->tab_bits[a] = e2e::CoilValue(a);
        map->tab_input_bits[a] = e2e::InputBitValue(a);
    }
    for (int a = 0; a < 256; ++a) {
        map->tab_registers[a] = e2e::HoldingValue(a);
        map->tab_input_registers[a] = e2e::InputRegValue(a);
    }
    const time_t end = std::time(nullptr) + std::atoi(argv[3]);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    modbus_set_indication_timeout(ctx, 0, 200'000);  // wakes to check the deadline
    while (std::time(nullptr) < end) {
        const int rc = modbus_receive(ctx, query);
        if (rc > 0) modbus_reply(ctx, query, rc, map);
    }
    modbus_mapping_free(map);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
