/*
 * Defines the one shared export state and drops cancels that come while idle.
 */
#include "export/export_state.h"

#include "core/logging.h"

ExportState gExport;

void RequestUserCancel() {
    if (gExport.exportFlag.load() == 0 && gExport.loadingFlag.load() == 0) return;
    LogLine("User canceled.");
    gExport.cancelFlag.store(1, std::memory_order_release);
}
