#include "entry/resident.h"

#include <cstdint>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include "table/table.h"

namespace {

uintptr_t page_size() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uintptr_t>(page) : 4096;
}

int drop_object(dl_phdr_info *info, size_t, void *) {
    // The kernel's vDSO is no file of ours: leave it.
    if (info->dlpi_addr == getauxval(AT_SYSINFO_EHDR)) return 0;
    uintptr_t page = page_size();
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        // Writable segments hold process 1's own data (and the relocated tables): never these.
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
        // Only whole pages inside the segment, so a page shared with a writable one stays.
        uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
        uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
        if (end > start) (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
    }
    return 0;
}

} // namespace

void drop_read_only_pages() { (void)dl_iterate_phdr(drop_object, nullptr); }

void drop_pages_after_rare_work() {
    static bool dropped;
    static const proc_entry *table_seen;
    static char level_seen;
    if (dropped && active_entries == table_seen && runlevel == level_seen) return;
    dropped = true;
    table_seen = active_entries;
    level_seen = runlevel;
    drop_read_only_pages();
}
