/*
 * Holds one process-wide pointer to the installed entry, null until install() sets it, without
 * owning it.
 */
#include "app/screens/account_entry.h"

namespace velto {

namespace {
AccountEntry *&slot()
{
    static AccountEntry *entry = nullptr;
    return entry;
}
} // namespace

AccountEntry *AccountEntry::installed()
{
    return slot();
}

void AccountEntry::install(AccountEntry *entry)
{
    slot() = entry;
}

} // namespace velto
