/* The kernel services under their earlier name: the services the module calls
 * (abi/host_kernel.h) and the table a host installs (host/kernel_services.h), so that
 * programs written against host/host_kernel.h keep building. */
#ifndef MIRL_HOST_HOST_KERNEL_H
#define MIRL_HOST_HOST_KERNEL_H

#include "abi/host_kernel.h"
#include "host/kernel_services.h"

#endif /* MIRL_HOST_HOST_KERNEL_H */
