// Slots, tokens and objects as cv5 list and cv5 diag report them: the same records the manager keeps.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include "manager/token/slot_manager.h"

namespace cv5::cli {

// The names of the set token flags ("token-initialized", "user-pin-locked", ...).
QStringList tokenFlagNames(CK_FLAGS flags);

// One slot with its token (when one is present): information fields, flags, PIN tries.
QJsonObject slotJson(manager::CSlotRecord& record);
// The same as text lines, indented by two blanks below a "slot N" line.
QStringList slotText(const QJsonObject& slot);

// The record's catalogue grouped by container (objects with equal CKA_ID), data objects apart.
QJsonArray containersJson(const manager::CSlotRecord& record);
QStringList containersText(const QJsonArray& containers);

} // namespace cv5::cli
