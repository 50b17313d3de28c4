/* The plugin contract under its earlier name: programs written against host/mirl_abi.h keep
 * building. The contract itself is abi/mirl_abi.h. */
#ifndef MIRL_HOST_MIRL_ABI_H
#define MIRL_HOST_MIRL_ABI_H

#include "abi/mirl_abi.h"

#endif /* MIRL_HOST_MIRL_ABI_H */
