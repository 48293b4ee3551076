/* An outside caller in strict ISO C: the header must compile without the
 * POSIX clock, and every export must be callable. Built, never run. */
#include "kestrix.h"

int main(void) {
    int32_t first = 0, second = 0;
    SlaveStatus(MBAP_SERVER_HANDLE, &first, &second, 0);
    return DLL_Revision() == 0x0101 ? 0 : 1;
}
