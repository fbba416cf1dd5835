; The Windows installer, built on Linux with makensis (packaging/CMakeLists.txt
; gives the defines). It installs into Program Files for all users, with a
; Start-menu shortcut and an entry in the installed programs; the uninstaller
; ends our running programs first and keeps the user's data folder unless
; asked (the checkbox, or /PURGE when silent).
;
;   makensis -DVERSION=.. -DSTAGE=<folder with the files> -DOUTFILE=.. installer.nsi
Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelon"
; The task the client makes for start at logon (platform/autostart.h).
!define LOGON_TASK "KestrelonClient"

Name "Kestrelon"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kestrelon"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Kestrelon ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Kestrelon"
VIAddVersionKey /LANG=0 "CompanyName" "Kestrelon"
VIAddVersionKey /LANG=0 "FileDescription" "Kestrelon setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Kestrelon"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\kestrelon.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

LangString DataSection ${LANG_SIMPCHINESE} "删除设置、状态和日志"
LangString DataSection ${LANG_ENGLISH} "Remove settings, state and logs"
LangString ProgramSection ${LANG_SIMPCHINESE} "Kestrelon 程序"
LangString ProgramSection ${LANG_ENGLISH} "Kestrelon program"
LangString UnsafeFolder ${LANG_SIMPCHINESE} "无法限制安装文件夹的写入权限，客户端将拒绝在此启动隧道。"
LangString FolderNotEmpty ${LANG_SIMPCHINESE} "所选文件夹里已有文件。请选择一个新的（或空的）文件夹，安装程序会为它设置只有管理员能改写的权限。"
LangString FolderNotEmpty ${LANG_ENGLISH} "The chosen folder already holds files. Choose a new (or empty) folder; the installer gives it rights that only administrators may change."
LangString UnsafePlace ${LANG_SIMPCHINESE} "这个位置的上层文件夹可被其他用户改动，客户端将拒绝在此启动隧道。请安装到 Program Files 中。"
LangString UnsafePlace ${LANG_ENGLISH} "Other users may change a folder above this place, so the client would refuse to start the tunnel from it. Install into Program Files."
LangString UnsafeFolder ${LANG_ENGLISH} "The installation folder's write access could not be limited; the client will refuse to start the tunnel from it."

; Ends every running process whose program is $INSTDIR\<name on the stack>:
; only ours, so another program's sing-box.exe elsewhere keeps running.
!macro END_OURS UN
Function ${UN}EndOurs
  Exch $R0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
  ${If} $1 <> 0
    ; PROCESSENTRY32W is 568 bytes on 64-bit Windows; the process id is at 8.
    System::Alloc 568
    Pop $2
    System::Call '*$2(i 568)'
    System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
    ${DoWhile} $3 <> 0
      System::Call '*$2(i, i, i .r4)'
      ; PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i r4) p .r5'
      ${If} $5 <> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r5, i 0, w .r6, *i ${NSIS_MAX_STRLEN}) i .r7'
        ${If} $7 <> 0
        ${AndIf} $6 == "$INSTDIR\$R0"
          DetailPrint "$6 ($4)"
          System::Call 'kernel32::TerminateProcess(p r5, i 1)'
          System::Call 'kernel32::WaitForSingleObject(p r5, i 10000)'
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r5)'
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
    ${Loop}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $R0
FunctionEnd

; The clients first, so none starts a new engine after its engine is ended.
Function ${UN}EndRunning
  Push "kestrelon.exe"
  Call ${UN}EndOurs
  Push "kestrelon-headless.exe"
  Call ${UN}EndOurs
  Push "sing-box.exe"
  Call ${UN}EndOurs
FunctionEnd
!macroend
!insertmacro END_OURS ""
!insertmacro END_OURS "un."

; The folder gets Program Files' rights whatever folder was chosen: the
; client runs from it elevated (also from the logon task), and a folder
; elsewhere, such as one under C:\, lets every user write into it. Set by
; name, so that what is in the folder already gets them too.
Function SecureFolder
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", i 1, *p .r0, p 0) i .r1'
  StrCpy $2 1
  ${If} $1 <> 0
    System::Call 'advapi32::GetSecurityDescriptorOwner(p r0, *p .r3, *i .r5) i .r6'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r0, *i .r7, *p .r4, *i .r5) i .r8'
    ${If} $6 <> 0
    ${AndIf} $8 <> 0
      ; SE_FILE_OBJECT; OWNER | DACL | PROTECTED_DACL
      System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000005, p r3, p 0, p r4, p 0) i .r2'
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r0)'
  ${EndIf}
  ${If} $2 <> 0
    DetailPrint "$(UnsafeFolder)"
  ${EndIf}
FunctionEnd

; A folder with files in it already is not ours to take over: they would
; keep whatever rights they had, or be someone's to replace. Only our own
; earlier installation may be installed over.
Function RefuseForeignFolder
  IfFileExists "$INSTDIR\*.*" 0 done
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == "$INSTDIR"
  ${AndIf} ${FileExists} "$INSTDIR\uninstall.exe"
    Goto done
  ${EndIf}
  FindFirst $1 $2 "$INSTDIR\*.*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      FindClose $1
      MessageBox MB_ICONSTOP "$(FolderNotEmpty)" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
done:
FunctionEnd

; The client judges the folder it was installed to, and every folder above
; it, as it does before each launch of the engine; a place others could
; take over is left again.
Function RefuseUnsafePlace
  nsExec::ExecToStack '"$INSTDIR\kestrelon-headless.exe" --check-program-folder'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "$1"
    Call RemoveOurFiles
    RMDir "$INSTDIR"
    MessageBox MB_ICONSTOP "$(UnsafePlace)$\r$\n$1" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

!macro REMOVE_OURS UN
Function ${UN}RemoveOurFiles
  Delete "$INSTDIR\kestrelon.exe"
  Delete "$INSTDIR\kestrelon-headless.exe"
  Delete "$INSTDIR\sing-box.exe"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\sing-box-LICENSE.txt"
  Delete "$INSTDIR\sing-box-NOTICE.txt"
  Delete "$INSTDIR\uninstall.exe"
FunctionEnd
!macroend
!insertmacro REMOVE_OURS ""
!insertmacro REMOVE_OURS "un."

Section "Kestrelon"
  SetShellVarContext all
  Call EndRunning
  Call RefuseForeignFolder
  CreateDirectory "$INSTDIR"
  Call SecureFolder
  SetOutPath "$INSTDIR"
  File "${STAGE}\kestrelon.exe"
  File "${STAGE}\kestrelon-headless.exe"
  File "${STAGE}\sing-box.exe"
  File "${STAGE}\wintun.dll"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\sing-box-LICENSE.txt"
  File "${STAGE}\sing-box-NOTICE.txt"
  Call RefuseUnsafePlace
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Kestrelon.lnk" "$INSTDIR\kestrelon.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kestrelon"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kestrelon"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "https://kestrelon.net"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrelon.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "un.$(ProgramSection)" UnProgram
  SectionIn RO
  SetShellVarContext all
  Call un.EndRunning
  ; The task exists only if the client made one; deleting none is no error.
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "${LOGON_TASK}" /F'
  Pop $0
  Call un.RemoveOurFiles
  ; Only if empty: a file the user put there is theirs.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Kestrelon.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.$(DataSection)" UnData
  ; The data folder is the user's own, in their roaming profile; the web
  ; view's cache and storage are in the local one.
  SetShellVarContext current
  RMDir /r "$APPDATA\KestrelonClient"
  RMDir /r "$LOCALAPPDATA\KestrelonClient"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
