#include "ConnectInfoDlg.h"

#include <QLabel>
#include <QVBoxLayout>

#include "WiringPicture.h"
#include "dialog_common.h"

CConnectInfoDlg::CConnectInfoDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Connecting to the MODBUS network");
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(2);
    layout->addWidget(
        MakeText("To successfully monitor MODBUS communications using RS-232,", this));
    layout->addWidget(
        MakeText("you must connect two PC COMM ports to the communications system", this));
    layout->addWidget(MakeText("as shown:", this));
    layout->addSpacing(6);
    layout->addWidget(
        MakeText("(Both connections may be made at the same end of the cable.)", this));
    layout->addSpacing(6);

    auto* picture = new CWiringPicture(WiringHighlight::None, this);
    picture->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    picture->setLineWidth(2);
    layout->addWidget(picture, 1);
    layout->addSpacing(6);

    layout->addWidget(
        MakeText("One COMM port monitors the Master side of the conversation.", this));
    layout->addWidget(MakeText("The other port monitors the slave side.", this));
    layout->addSpacing(8);

    AddContinueRow(layout, this);

    setFixedSize(WizardPageSize());
}
