#include "tavrel_app.h"

#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <cstdio>

#include "about_dlg.h"
#include "main_frame.h"
#include "modal_seams.h"
#include "user_texts.h"

// The help pages live in a static library: nothing else pulls them in.
static void InitResources() { Q_INIT_RESOURCE(tavrel); }

namespace {

const char* const kRecentKey = "Recent File List/files";

QString OpenFailureText(const QString& path, CTavrelDoc::LoadResult result) {
    if (result == CTavrelDoc::LoadResult::EndsEarly)
        return QString::fromStdString(EndsEarlyText(path.toStdString()));
    return QStringLiteral("Cannot open %1.").arg(path);
}

}  // namespace

CTavrelApp::CTavrelApp(int& argc, char** argv)
    : QApplication(argc, argv), m_state(AppState::Start()) {
    m_state.m_stats.ResetStatistics();
    InitResources();
    setApplicationName(QStringLiteral("Tavrel"));
    setOrganizationName(QStringLiteral("Tavrel"));
    setApplicationDisplayName(QString());
}

CTavrelApp::~CTavrelApp() { ExitInstance(); }

CTavrelApp* CTavrelApp::Instance() {
    return qobject_cast<CTavrelApp*>(QCoreApplication::instance());
}

bool CTavrelApp::InitInstance(const std::string& configPath, const QString& file) {
    m_doc = std::make_unique<CTavrelDoc>(m_state, configPath);
    if (m_doc->Load() == CTavrelDoc::LoadResult::EndsEarly) {
        ShowMessage(nullptr, QString::fromLatin1(kNoDocumentText), false);
        m_doc.reset();  // the file stays as it is: nothing is saved
        return false;
    }

    m_pMainFrame = new CMainFrame(*this, *m_doc, m_state);
    m_pMainFrame->setAttribute(Qt::WA_DeleteOnClose, false);
    if (file.isEmpty()) {
        m_title = QStringLiteral("Untitled");
        m_path.clear();
    } else {
        const CTavrelDoc::LoadResult result = m_doc->OpenFile(file.toStdString());
        if (result != CTavrelDoc::LoadResult::Loaded) {
            ShowMessage(nullptr, OpenFailureText(file, result), false);
            ExitInstance();
            return false;
        }
        m_path = QFileInfo(file).absoluteFilePath();
        m_title = QFileInfo(file).fileName();
        AddRecentFile(m_path);
    }
    m_pMainFrame->show();
    m_pMainFrame->activateWindow();
    m_pMainFrame->setWindowTitle(QStringLiteral("Modbus Monitor/Network Server"));
    // Said once the window's loop runs, so that a stop signal can dismiss it.
    if (std::string error; !m_doc->CanSave(&error)) {
        const QString details = QString::fromStdString(error);
        QTimer::singleShot(0, m_pMainFrame, [this, details] {
            if (m_stopBySignal || m_pMainFrame == nullptr || !m_pMainFrame->isVisible()) return;
            ShowMessage(m_pMainFrame, QStringLiteral("The settings will not be saved at exit."),
                        false, details);
        });
    }
    return true;
}

void CTavrelApp::ExitInstance() {
    // The window and the view first: connections closed, blocks unregistered.
    delete m_pMainFrame;
    m_pMainFrame = nullptr;
    if (!m_doc) return;
    std::string error;
    if (!m_doc->Save(&error)) {
        m_saveFailed = true;
        if (m_stopBySignal)
            std::fprintf(stderr, "tavrel: %s\n", error.c_str());
        else
            ShowMessage(nullptr, QString::fromStdString(error), false);
    }
    m_doc.reset();
}

int CTavrelApp::Run() {
    const QStringList args = arguments();
    const QString file = args.size() > 1 ? args.at(1) : QString();
    if (!InitInstance({}, file)) return 1;
    const int code = exec();
    ExitInstance();
    return code == 0 && m_saveFailed ? 1 : code;
}

void CTavrelApp::StopBySignal() {
    m_stopBySignal = true;
    // Each modal box or dialog gives way; one that refuses to close is left
    // rather than looped on.
    for (QPointer<QWidget> modal = activeModalWidget(); modal != nullptr;) {
        modal->close();
        QWidget* next = activeModalWidget();
        if (next == modal) break;
        modal = next;
    }
    if (m_pMainFrame != nullptr)
        m_pMainFrame->close();  // the loop ends behind the last window
    else
        quit();
}

void CTavrelApp::SetDocumentTitle(const QString& title) {
    m_title = title;
    if (m_pMainFrame != nullptr) m_pMainFrame->setWindowTitle(title + QStringLiteral(" - Tavrel"));
}

void CTavrelApp::OnAppAbout() {
    CAboutDlg about(m_pMainFrame);
    RunModal(about);
}

void CTavrelApp::OnFileNew() {
    // A new title only: the settings stay, and so does tavrel.cfg as target.
    m_path.clear();
    SetDocumentTitle(QStringLiteral("Untitled"));
}

void CTavrelApp::OnFileOpen() {
    if (!m_doc) return;
    const QString path = Hooks().openFileName(m_pMainFrame);
    if (path.isEmpty()) return;
    const CTavrelDoc::LoadResult result = m_doc->OpenFile(path.toStdString());
    if (result != CTavrelDoc::LoadResult::Loaded) {
        ShowMessage(m_pMainFrame, OpenFailureText(path, result), false);
        return;
    }
    m_path = QFileInfo(path).absoluteFilePath();
    AddRecentFile(m_path);
    SetDocumentTitle(QFileInfo(path).fileName());
}

void CTavrelApp::OnFileSave() {
    if (!m_doc) return;
    QString path = m_path;
    if (path.isEmpty()) {
        path = Hooks().saveFileName(m_pMainFrame);
        if (path.isEmpty()) return;
    }
    std::string error;
    if (!m_doc->SaveFile(path.toStdString(), &error)) {
        ShowMessage(m_pMainFrame, QString::fromStdString(error), false);
        return;
    }
    m_path = QFileInfo(path).absoluteFilePath();
    AddRecentFile(m_path);
    SetDocumentTitle(QFileInfo(path).fileName());
}

QStringList CTavrelApp::RecentFiles() const {
    return QSettings().value(QLatin1String(kRecentKey)).toStringList();
}

void CTavrelApp::AddRecentFile(const QString& path) {
    QStringList files = RecentFiles();
    files.removeAll(path);
    files.prepend(path);
    while (files.size() > kMaxRecentFiles) files.removeLast();
    QSettings().setValue(QLatin1String(kRecentKey), files);
}
