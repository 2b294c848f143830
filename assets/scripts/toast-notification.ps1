param(
    [Parameter(Mandatory=$true)]
    [string]$Title,

    [Parameter(Mandatory=$true)]
    [string]$Message,

    [Parameter(Mandatory=$false)]
    [string]$AppName = "Orvanta"
)

[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] | Out-Null
[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null

$Template = [Windows.UI.Notifications.ToastTemplateType]::ToastText02
$ToastXml = [Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent($Template)

$TextElements = $ToastXml.GetElementsByTagName("text")
foreach ($Element in $TextElements) {
    if ($Element.id -eq "1") {
        $Element.AppendChild($ToastXml.CreateTextNode($Title)) | Out-Null
    } elseif ($Element.id -eq "2") {
        $Element.AppendChild($ToastXml.CreateTextNode($Message)) | Out-Null
    }
}

$Toast = [Windows.UI.Notifications.ToastNotification]::new($ToastXml)
$Toast.Tag = $AppName
$Toast.Group = $AppName

$Notifier = [Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier($AppName)
$Notifier.Show($Toast)
