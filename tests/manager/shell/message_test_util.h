#pragma once
// Driving the real message dialog in tests.

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "modal_wait.h"
