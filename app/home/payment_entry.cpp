/*
 * Keeps one process-wide payment entry pointer without owning it, null until install() sets it; a
 * later install() replaces it.
 */
#include "app/home/payment_entry.h"

namespace velto {

namespace {
PaymentEntry *&slot()
{
    static PaymentEntry *entry = nullptr;
    return entry;
}
} // namespace

PaymentEntry *PaymentEntry::installed()
{
    return slot();
}

void PaymentEntry::install(PaymentEntry *entry)
{
    slot() = entry;
}

} // namespace velto
