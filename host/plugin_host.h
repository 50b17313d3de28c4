// The host library: loads the filter module as a plugin, identifies files through fltInfo and
// streams the rows of a load to a RowSink, one row at a time, so that memory does not grow
// with the image's height. It turns the module's result codes and what it observes of the
// module's reads into a LoadReport: complete, ended early (result 0), truncated (the file
// ends before its data does) or failed. Which rows of a damaged file are its own is decided
// in host/damage_analysis.h, on top of the observed loads declared here.
//
// One header for programs that use the host library; each piece has its own:
//   host/host_error.h       the failures it reports
//   host/module_location.h  finding and loading the module
//   host/identification.h   what a file holds, through fltInfo
//   host/load_report.h      rows, sinks, the outcome of a load and the fill of missing rows
//   host/decode_pass.h      one watched load, and the trusting load
#ifndef MIRL_HOST_PLUGIN_HOST_H
#define MIRL_HOST_PLUGIN_HOST_H

#include "abi/host_kernel.h"
#include "abi/mirl_abi.h"
#include "host/decode_pass.h"
#include "host/host_error.h"
#include "host/identification.h"
#include "host/load_report.h"
#include "host/module_location.h"

#endif  // MIRL_HOST_PLUGIN_HOST_H
