// Shows the wait cursor for its lifetime.
#pragma once

#include <QApplication>

class CertWaitCursor {
public:
    CertWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~CertWaitCursor() { QApplication::restoreOverrideCursor(); }
    CertWaitCursor(const CertWaitCursor&) = delete;
    CertWaitCursor& operator=(const CertWaitCursor&) = delete;
};
