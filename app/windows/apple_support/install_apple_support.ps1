# Installs Apple's USB driver packages silently. Run without administrator rights, it starts
# itself again elevated (one prompt) and relays the elevated run's exit code and result.
param(
    [string]$AppSupportMsi,
    [Parameter(Mandatory = $true)][string]$MobileSupportMsi,
    [Parameter(Mandatory = $true)][string]$LogDirectory
)

$ErrorActionPreference = 'Stop'
# The elevated run's output does not reach the caller; its result travels in this file.
$resultFile = Join-Path $LogDirectory 'apple_support_result.json'

function Test-IsAdministrator {
    $identity = [Security.Principal.WindowsIdentity]::GetCurrent()
    $principal = New-Object Security.Principal.WindowsPrincipal($identity)
    return $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
}

if (-not (Test-IsAdministrator)) {
    New-Item -ItemType Directory -Force -Path $LogDirectory | Out-Null
    Remove-Item -LiteralPath $resultFile -Force -ErrorAction SilentlyContinue
    $elevatedArgs = @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', ('"' + $PSCommandPath + '"'),
        '-MobileSupportMsi', ('"' + $MobileSupportMsi + '"'), '-LogDirectory', ('"' + $LogDirectory + '"'))
    if ($AppSupportMsi) {
        $elevatedArgs += @('-AppSupportMsi', ('"' + $AppSupportMsi + '"'))
    }
    $elevated = Start-Process -FilePath 'powershell.exe' -ArgumentList $elevatedArgs -Verb RunAs -WindowStyle Hidden -Wait -PassThru
    if ($elevated.ExitCode -eq 0 -and (Test-Path -LiteralPath $resultFile)) {
        Write-Output ((Get-Content -LiteralPath $resultFile -Raw).Trim())
    }
    exit $elevated.ExitCode
}

New-Item -ItemType Directory -Force -Path $LogDirectory | Out-Null

# The packages lie in a folder the user can write to: check them again, elevated, right
# before they run.
function Assert-AppleSigned([string]$Path) {
    $signature = Get-AuthenticodeSignature -LiteralPath $Path
    $signer = $null
    if ($signature.SignerCertificate) {
        $signer = $signature.SignerCertificate.GetNameInfo([Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)
    }
    if ($signature.Status -ne 'Valid' -or $signer -ne 'Apple Inc.') {
        throw "Package signature check failed: $Path"
    }
}

function Install-Msi([string]$Path, [string]$LogName, [string]$Label) {
    Assert-AppleSigned $Path
    $logPath = Join-Path $LogDirectory $LogName
    $msiArgs = @('/i', ('"' + $Path + '"'), '/qn', '/norestart', '/L*v', ('"' + $logPath + '"'))
    $process = Start-Process -FilePath 'msiexec.exe' -ArgumentList $msiArgs -Wait -PassThru
    $code = $process.ExitCode
    if (@(0, 3010, 1641) -notcontains $code) {
        throw "$Label MSI failed with exit code $code"
    }
    return $code
}

$appExitCode = 0
if ($AppSupportMsi) {
    $appExitCode = Install-Msi $AppSupportMsi 'AppleApplicationSupport64.msi.log' 'AppleApplicationSupport'
}
$mobileExitCode = Install-Msi $MobileSupportMsi 'AppleMobileDeviceSupport64.msi.log' 'AppleMobileDeviceSupport'

$serviceName = 'Apple Mobile Device Service'
$service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
if ($service -and $service.Status -ne 'Running') {
    Start-Service -Name $serviceName -ErrorAction SilentlyContinue
    Start-Sleep -Seconds 2
    $service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
}

$rebootCodes = @(3010, 1641)
$result = [ordered]@{
    appExitCode    = $appExitCode
    mobileExitCode = $mobileExitCode
    rebootRequired = [bool](($rebootCodes -contains $appExitCode) -or ($rebootCodes -contains $mobileExitCode))
    serviceExists  = [bool]$service
    serviceRunning = [bool]($service -and $service.Status -eq 'Running')
}
$json = $result | ConvertTo-Json -Compress
Set-Content -LiteralPath $resultFile -Value $json -Encoding UTF8
Write-Output $json
exit 0
