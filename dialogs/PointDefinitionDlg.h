// Steps through a snapshot of the point database, one block at a time.
#pragma once

#include <QDialog>
#include <cstdint>
#include <vector>

class PointBlock;
class QLineEdit;
class QListWidget;
class QPushButton;

class CPointDefinitionDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPointDefinitionDlg(QWidget* parent = nullptr);

    std::vector<PointBlock*> m_points;  // not owned; the caller deletes the copies
    int32_t m_index = 0;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowBlock();
    void OnNext();
    void OnPrevious();

    QLineEdit* m_deviceField;
    QLineEdit* m_typeField;
    QLineEdit* m_addressField;
    QLineEdit* m_lengthField;
    QListWidget* m_valueList;
    QListWidget* m_hexList;  // the same values in hexadecimal, beside the decimal list
    QPushButton* m_previousButton;
    QPushButton* m_nextButton;
};
