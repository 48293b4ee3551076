// Small helpers for driving the dialogs in tests.
#pragma once

#include <gtest/gtest.h>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

template <class T>
T* Control(QWidget* dialog, int control) {
    T* widget = dialog->findChild<T*>(QString::number(control));
    EXPECT_NE(widget, nullptr) << "control " << control;
    return widget;
}

// Tests that run the event loop keep the dialog from painting: Qt scales style pixmaps on
// worker threads whose uninstrumented locking TSan misreads as races.
inline void KeepOffScreen(QWidget* dialog) {
    dialog->setAttribute(Qt::WA_DontShowOnScreen);
    dialog->setUpdatesEnabled(false);
}

inline void PressKey(QWidget* target, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

// Types text into a one-field dialog and clicks its OK (control 1).
inline void EnterAndOk(QWidget* dialog, QLineEdit* field, const QString& text) {
    field->setText(text);
    auto* ok = Control<QPushButton>(dialog, 1);
    ok->setFocus();  // as when the user clicks OK
    ok->click();
}

// Collects the refusals a dialog shows instead of opening a blocking box.
struct WarningLog {
    QStringList texts;
    auto Hook() {
        return [this](QWidget*, const QString& text) { texts << text; };
    }
};
