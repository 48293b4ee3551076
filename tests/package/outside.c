/* An outside program built only from the installed header, library and
 * kestrix.pc: it defines a block and removes it again. */
#include <kestrix.h>
#include <stdio.h>

int main(void) {
    static uint16_t values[4] = {1, 2, 3, 4};
    const int32_t handle = DefineDataBlock(1, HOLDING_REGISTER, 0, 4, values);
    if (handle < 1 || RemoveDataBlock(handle) != 1) return 1;
    printf("revision %04x\n", (unsigned)DLL_Revision());
    return 0;
}
