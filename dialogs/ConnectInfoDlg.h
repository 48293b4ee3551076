// Wizard page: how the two ports are wired to the line.
#pragma once

#include <QDialog>

class CConnectInfoDlg : public QDialog {
    Q_OBJECT
public:
    explicit CConnectInfoDlg(QWidget* parent = nullptr);
};
