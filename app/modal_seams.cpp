#include "modal_seams.h"

#include <QDialog>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <algorithm>

namespace {

UiHooks Defaults() {
    UiHooks hooks;
    hooks.message = [](QWidget* parent, const QString& text, bool okCancel,
                       const QString& details) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Tavrel"), text,
                        okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, parent);
        box.setInformativeText(details);
        box.setDefaultButton(QMessageBox::Ok);
        WidenForLines(box);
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
    hooks.exportFileName = [](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Export List"),
                                            QStringLiteral("list.csv"),
                                            QStringLiteral("CSV files (*.csv);;All files (*)"));
    };
    hooks.openProfileFileName = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(
            parent, QStringLiteral("Open Profile"), QString(),
            QStringLiteral("Profiles (*.yaml *.yml);;All files (*)"));
    };
    return hooks;
}

}  // namespace

void WidenForLines(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) return;
    const QFontMetrics metrics(box.font());
    int widest = 0;
    for (const QString& text : {box.text(), box.informativeText()})
        for (const QString& line : text.split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
    // Room for the icon's column and the margins beside the text.
    int width = widest + 96;
    if (const QScreen* screen = box.screen())
        width = std::min(width, screen->availableSize().width() * 4 / 5);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

UiHooks& Hooks() {
    static UiHooks hooks = Defaults();
    return hooks;
}

void ResetUiHooks() { Hooks() = Defaults(); }
