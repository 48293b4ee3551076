#include "modal_seams.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace {

UiHooks Defaults() {
    UiHooks hooks;
    hooks.message = [](QWidget* parent, const QString& text, bool okCancel,
                       const QString& details) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Tavrel"), text,
                        okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, parent);
        box.setInformativeText(details);
        box.setDefaultButton(QMessageBox::Ok);
        box.exec();
    };
    hooks.runDialog = [](QDialog& dialog) { return dialog.exec(); };
    hooks.openFileName = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Open"));
    };
    hooks.saveFileName = [](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Save As"));
    };
    const QString captures = QStringLiteral("Capture files (*.pcapng *.pcap);;All files (*)");
    hooks.recordFileName = [captures](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Record"),
                                            QStringLiteral("line.pcapng"), captures);
    };
    hooks.openCaptureFileName = [captures](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Open Capture"), QString(),
                                            captures);
    };
    hooks.openProfileFileName = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(
            parent, QStringLiteral("Open Profile"), QString(),
            QStringLiteral("Profiles (*.yaml *.yml);;All files (*)"));
    };
    return hooks;
}

}  // namespace

UiHooks& Hooks() {
    static UiHooks hooks = Defaults();
    return hooks;
}

void ResetUiHooks() { Hooks() = Defaults(); }
