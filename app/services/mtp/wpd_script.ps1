$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
# The whole text travels as one command-line argument: single quotes only, no double quotes.
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch {}
# Without this, Windows PowerShell writes some arrays as {value,Count} objects.
try { Remove-TypeData System.Array -ErrorAction SilentlyContinue } catch {}
$Flags = 1556
$Ord = [StringComparison]::Ordinal
$NoCase = [StringComparison]::OrdinalIgnoreCase

function Out-Reply($obj, [int]$code) {
  [Console]::Out.WriteLine((ConvertTo-Json -InputObject $obj -Compress -Depth 8))
  [Console]::Out.Flush()
  exit $code
}
function Ok($data) { Out-Reply @{ ok = $true; data = $data } 0 }
function Fail([string]$msg) { Out-Reply @{ ok = $false; error = $msg } 1 }

$Action = $env:QUORVIX_WPD_ACTION
if ([string]::IsNullOrEmpty($Action) -and $args.Count -ge 1) { $Action = [string]$args[0] }
$B64 = $env:QUORVIX_WPD_PAYLOAD_B64
if ([string]::IsNullOrEmpty($B64) -and $args.Count -ge 2) { $B64 = [string]$args[1] }
$P = New-Object PSObject
if (-not [string]::IsNullOrEmpty($B64)) {
  $P = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($B64)) | ConvertFrom-Json
}

$Shell = $null
$Pc = $null
try { $Shell = New-Object -ComObject Shell.Application; $Pc = $Shell.Namespace(17) } catch { $Pc = $null }
if ($null -eq $Pc) { Fail 'Cannot access This PC namespace' }

# Lists are emitted element by element; callers collect them with @() so that one element
# or none still gives a list.
function As-List($v) { if ($null -eq $v) { return }; foreach ($x in $v) { $x } }

function Normalize-Remote([string]$path) {
  if ([string]::IsNullOrEmpty($path)) { return '' }
  $p = $path.Replace('\', '/')
  foreach ($prefix in @('/sdcard/', 'sdcard/', '/storage/emulated/0/', 'storage/emulated/0/', '/mnt/sdcard/', 'mnt/sdcard/', '/')) {
    if ($p.StartsWith($prefix, $Ord)) { return $p.Substring($prefix.Length) }
  }
  return $p
}
function Get-RawSegments([string]$n) {
  if ([string]::IsNullOrWhiteSpace($n)) { return }
  foreach ($s in $n.Split('/')) { if ($s -ne '') { $s } }
}
function Split-Segments([string]$path) { Get-RawSegments (Normalize-Remote $path) }

function Get-ItemFolder($item) {
  if ($null -eq $item) { return $null }
  try { return $item.GetFolder } catch { return $null }
}
function Test-IsFolder($item) { return ($null -ne $item -and [bool]$item.IsFolder) }

# Names are looked up one level at a time; . and .. never name a child.
function Find-Child($item, [string]$name) {
  if ($name -eq '.' -or $name -eq '..') { return $null }
  $folder = Get-ItemFolder $item
  if ($null -eq $folder) { return $null }
  try { $hit = $folder.ParseName($name); if ($null -ne $hit) { return $hit } } catch {}
  foreach ($child in @($folder.Items())) {
    if ([string]::Equals([string]$child.Name, $name, $NoCase)) { return $child }
  }
  return $null
}
function Get-FolderChildren($item) {
  $folder = Get-ItemFolder $item
  if ($null -eq $folder) { return }
  foreach ($child in @($folder.Items())) { if ($child.IsFolder) { $child } }
}

function Get-DeviceItem([string]$devicePath) {
  if ([string]::IsNullOrWhiteSpace($devicePath)) { return $null }
  foreach ($it in @($Pc.Items())) {
    if ([string]::Equals([string]$it.Path, $devicePath, $NoCase)) { return $it }
  }
  return $null
}

$StartContainers = @('Internal shared storage', 'Internal storage', 'Phone', 'Tablet', 'Storage', 'Shared storage')
function Resolve-StartItem($device, $segs) {
  if ($null -eq $device) { return $null }
  if ($segs.Count -eq 0) { return $device }
  $first = [string]$segs[0]
  if ($null -ne (Find-Child $device $first)) { return $device }
  foreach ($c in $StartContainers) {
    $container = Find-Child $device $c
    if ($null -ne $container -and $null -ne (Find-Child $container $first)) { return $container }
  }
  foreach ($child in @(Get-FolderChildren $device)) {
    if ($null -ne (Find-Child $child $first)) { return $child }
  }
  return $device
}
function Resolve-ItemSegs([string]$devicePath, $segs) {
  $cur = Resolve-StartItem (Get-DeviceItem $devicePath) $segs
  foreach ($s in $segs) {
    if ($null -eq $cur) { return $null }
    $cur = Find-Child $cur ([string]$s)
  }
  return $cur
}
function Resolve-Item([string]$devicePath, [string]$path) { Resolve-ItemSegs $devicePath @(Split-Segments $path) }
function Ensure-DirSegs([string]$devicePath, $segs) {
  $cur = Resolve-StartItem (Get-DeviceItem $devicePath) $segs
  foreach ($s in $segs) {
    if ($null -eq $cur -or $s -eq '.' -or $s -eq '..') { return $null }
    $next = Find-Child $cur ([string]$s)
    if ($null -eq $next) {
      $folder = Get-ItemFolder $cur
      if ($null -eq $folder) { return $null }
      $folder.NewFolder([string]$s) | Out-Null
      Start-Sleep -Milliseconds 150
      $next = Find-Child $cur ([string]$s)
      if ($null -eq $next) { return $null }
    }
    $cur = $next
  }
  return $cur
}

function Wait-ChildAbsent($parent, [string]$name, [int]$attempts, [int]$pauseMs) {
  for ($i = 0; $i -lt $attempts; $i++) {
    if ($null -eq (Find-Child $parent $name)) { return $true }
    Start-Sleep -Milliseconds $pauseMs
  }
  return ($null -eq (Find-Child $parent $name))
}
function Wait-ChildPresent($parent, [string]$name, [int]$attempts, [int]$pauseMs) {
  for ($i = 0; $i -lt $attempts; $i++) {
    $hit = Find-Child $parent $name
    if ($null -ne $hit) { return $hit }
    Start-Sleep -Milliseconds $pauseMs
  }
  return (Find-Child $parent $name)
}
function Get-ItemSize($item) {
  try { $v = $item.ExtendedProperty('System.Size'); if ($null -eq $v) { return -1 }; return [long]$v } catch { return -1 }
}
function Wait-ChildSize($parent, [string]$name, [long]$size, [int]$attempts, [int]$pauseMs) {
  for ($i = 0; $i -lt $attempts; $i++) {
    $hit = Find-Child $parent $name
    if ($null -ne $hit -and (Get-ItemSize $hit) -eq $size) { return $hit }
    Start-Sleep -Milliseconds $pauseMs
  }
  return (Find-Child $parent $name)
}

$Epoch = New-Object DateTime 1970, 1, 1, 0, 0, 0, ([DateTimeKind]::Utc)
function Get-UnixSeconds($item) {
  try {
    if ($null -eq $item) { return $null }
    $d = $item.ExtendedProperty('System.DateModified')
    if ($null -eq $d) { return $null }
    return [long][math]::Floor((([datetime]$d).ToUniversalTime() - $Epoch).TotalSeconds)
  } catch { return $null }
}

$AndroidContainers = @('Internal shared storage', 'Internal storage', 'Shared storage', 'Storage', 'Phone', 'Tablet',
  'Memoria condivisa interna', 'Memoria interna', 'Memoria condivisa', 'Archivio interno')
function Test-AndroidPresence([string]$devicePath) {
  if ([string]::IsNullOrWhiteSpace($devicePath)) { return $false }
  try { if (Test-IsFolder (Resolve-Item $devicePath 'Android')) { return $true } } catch {}
  foreach ($c in $AndroidContainers) {
    try { if (Test-IsFolder (Resolve-Item $devicePath ($c + '/Android'))) { return $true } } catch {}
  }
  try {
    foreach ($child in @(Get-FolderChildren (Get-DeviceItem $devicePath))) {
      if ([string]::Equals([string]$child.Name, 'Android', $NoCase)) { return $true }
      foreach ($g in @(Get-FolderChildren $child)) {
        if ([string]::Equals([string]$g.Name, 'Android', $NoCase)) { return $true }
      }
    }
  } catch {}
  return $false
}

function Do-Devices {
  foreach ($it in @($Pc.Items())) {
    if (-not $it.IsFolder) { continue }
    $path = [string]$it.Path
    if ($path -match '^[A-Za-z]:\\') { continue }
    $name = [string]$it.Name
    if ([string]::IsNullOrWhiteSpace($name)) { continue }
    @{ id = $path; name = $name; hasAndroid = [bool](Test-AndroidPresence $path) }
  }
}

function Do-Pull {
  $item = Resolve-Item $P.devicePath $P.remotePath
  if ($null -eq $item -or $item.IsFolder) { Fail 'remote file not found' }
  $localPath = [string]$P.localPath
  $localFolder = [IO.Path]::GetDirectoryName($localPath)
  if (-not (Test-Path -LiteralPath $localFolder -PathType Container)) { New-Item -ItemType Directory -Path $localFolder -Force | Out-Null }
  $ns = $Shell.Namespace($localFolder)
  if ($null -eq $ns) { Fail 'local folder unavailable' }
  # The display name may hide the extension: the copy arrives under either name.
  $names = @([string]$item.Name)
  $segs = @(Split-Segments $P.remotePath)
  if ($segs.Count -gt 0 -and -not [string]::Equals([string]$segs[-1], $names[0], $NoCase)) { $names += [string]$segs[-1] }
  foreach ($n in $names) {
    $c = [IO.Path]::Combine($localFolder, $n)
    if (Test-Path -LiteralPath $c -PathType Leaf) { Remove-Item -LiteralPath $c -Force }
  }
  $ns.CopyHere($item, $Flags)
  $copied = $null
  for ($i = 0; $i -lt 50 -and $null -eq $copied; $i++) {
    foreach ($n in $names) {
      $c = [IO.Path]::Combine($localFolder, $n)
      if (Test-Path -LiteralPath $c -PathType Leaf) { $copied = $c; break }
    }
    if ($null -eq $copied) { Start-Sleep -Milliseconds 100 }
  }
  if ($null -eq $copied) { Fail 'copy failed' }
  # The file shows up while the copy is still writing it.
  $size = Get-ItemSize $item
  for ($i = 0; $i -lt 50 -and $size -ge 0 -and (Get-Item -LiteralPath $copied).Length -ne $size; $i++) { Start-Sleep -Milliseconds 100 }
  # A known size that never matched is a broken copy, not a success.
  if ($size -gt 0 -and (Get-Item -LiteralPath $copied).Length -ne $size) { Remove-Item -LiteralPath $copied -Force -ErrorAction SilentlyContinue; Fail 'copy size mismatch' }
  if (-not [string]::Equals($copied, $localPath, $NoCase)) { Move-Item -LiteralPath $copied -Destination $localPath -Force }
  Ok @{ ok = $true }
}

function Do-Push {
  $localPath = [string]$P.localPath
  if ([string]::IsNullOrEmpty($localPath) -or -not (Test-Path -LiteralPath $localPath -PathType Leaf)) { Fail 'local file not found' }
  $size = (Get-Item -LiteralPath $localPath).Length
  $n = Normalize-Remote ([string]$P.remotePath)
  $cut = $n.LastIndexOf('/')
  $parentPath = ''
  $name = $n
  if ($cut -ge 0) { $parentPath = $n.Substring(0, $cut); $name = $n.Substring($cut + 1) }
  $parent = Ensure-DirSegs $P.devicePath @(Get-RawSegments $parentPath)
  if ($null -eq $parent) { Fail 'parent path not found' }
  $pf = Get-ItemFolder $parent
  if ($null -eq $pf) { Fail 'parent folder unavailable' }
  if ([string]::IsNullOrWhiteSpace($name)) { $name = [IO.Path]::GetFileName($localPath) }
  if ($null -ne (Find-Child $parent $name)) {
    $trash = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'quorvix_wpd_trash_' + [guid]::NewGuid().ToString())
    try {
      New-Item -ItemType Directory -Path $trash -Force | Out-Null
      $tns = $Shell.Namespace($trash)
      if ($null -ne $tns) { try { $tns.MoveHere((Find-Child $parent $name), $Flags) } catch {} }
    } catch {}
    try { Remove-Item -LiteralPath $trash -Recurse -Force } catch {}
    $still = Find-Child $parent $name
    if ($null -ne $still) { try { $still.InvokeVerb('delete') } catch {} }
    if (-not (Wait-ChildAbsent $parent $name 180 100)) { Fail 'target delete failed' }
  }
  $send = $localPath
  $tmpDir = $null
  if (-not [string]::Equals([IO.Path]::GetFileName($localPath), $name, $NoCase)) {
    $tmpDir = [IO.Path]::Combine([IO.Path]::GetTempPath(), [guid]::NewGuid().ToString())
    New-Item -ItemType Directory -Path $tmpDir -Force | Out-Null
    $send = [IO.Path]::Combine($tmpDir, $name)
    Copy-Item -LiteralPath $localPath -Destination $send -Force
  }
  $pf.CopyHere($send, $Flags)
  $item = Wait-ChildPresent $parent $name 300 200
  if ($null -eq $item) { $item = Resolve-Item $P.devicePath $P.remotePath }
  # The temporary copy is the copy's source: it goes only once the copy is complete.
  $sized = $null
  if ($null -ne $item) { $sized = Wait-ChildSize $parent $name $size 300 200 }
  if ($null -ne $tmpDir) { try { Remove-Item -LiteralPath $tmpDir -Recurse -Force } catch {} }
  if ($null -eq $item) { Fail 'copy failed' }
  if ($null -eq $sized) { Fail 'copy size mismatch' }
  Ok @{ ok = $true }
}

$UuidRe = '^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\z'
function Do-Scan {
  $storages = @(Get-FolderChildren (Get-DeviceItem $P.devicePath))
  $storageNames = @($storages | ForEach-Object { [string]$_.Name })
  $cands = New-Object System.Collections.ArrayList
  foreach ($c in @(As-List $P.candidateRoots)) {
    $n = Normalize-Remote ([string]$c)
    if (-not [string]::IsNullOrWhiteSpace($n)) { [void]$cands.Add($n) }
  }
  foreach ($pkg in @(As-List $P.packages)) {
    foreach ($wf in @(As-List $P.waypointFolderNames)) {
      foreach ($sn in $storageNames) { [void]$cands.Add($sn + '/Android/data/' + [string]$pkg + '/files/' + [string]$wf) }
    }
  }
  $seen = @{}
  foreach ($root in $cands) {
    $key = $root.ToLowerInvariant()
    if ($seen.ContainsKey($key)) { continue }
    $seen[$key] = $true
    $segs = @(Get-RawSegments $root)
    $label = $null; $sroot = $null; $sindex = $null
    for ($i = 0; $segs.Count -gt 0 -and $i -lt $storageNames.Count; $i++) {
      if ([string]::Equals($storageNames[$i], [string]$segs[0], $NoCase)) { $label = $storageNames[$i]; $sroot = $storageNames[$i]; $sindex = $i; break }
    }
    if ($null -eq $label) {
      if ($root.StartsWith('disk/', $Ord)) { $label = 'SD' }
      elseif ($root.StartsWith('Internal shared storage/', $Ord) -or $root.StartsWith('Internal storage/', $Ord)) { $label = 'Internal' }
    }
    $devRoot = $root
    if ($null -eq $label) { $devRoot = '/sdcard/' + $root }
    $rootItem = $null
    try { $rootItem = Resolve-ItemSegs $P.devicePath $segs } catch { $rootItem = $null }
    if (-not (Test-IsFolder $rootItem)) { continue }
    $preview = Find-Child $rootItem 'map_preview'
    foreach ($child in @(Get-FolderChildren $rootItem)) {
      $uuid = [string]$child.Name
      if ($uuid -notmatch $UuidRe) { continue }
      $kmzName = 'mission.kmz'
      $kmz = Find-Child $child $kmzName
      if ($null -eq $kmz) { $kmzName = $uuid + '.kmz'; $kmz = Find-Child $child $kmzName }
      if ($null -eq $kmz) { continue }
      $previewPath = $null
      $pdir = $null
      if ($null -ne $preview) { $pdir = Find-Child $preview $uuid }
      if ($null -ne $pdir) {
        foreach ($ext in @('jpg', 'jpeg', 'png')) {
          if ($null -ne (Find-Child $pdir ($uuid + '.' + $ext))) { $previewPath = $devRoot + '/map_preview/' + $uuid + '/' + $uuid + '.' + $ext; break }
        }
      }
      $secs = Get-UnixSeconds $kmz
      if ($null -eq $secs) { $secs = Get-UnixSeconds $child }
      [ordered]@{ uuid = $uuid; missionPath = ($devRoot + '/' + $uuid + '/' + $kmzName); previewPath = $previewPath;
        previewAvailable = ($null -ne $previewPath); unixSeconds = $secs; waypointRoot = $devRoot;
        storageLabel = $label; storageRoot = $sroot; storageIndex = $sindex }
    }
  }
}

function Do-Remove([bool]$folders) {
  $item = Resolve-Item $P.devicePath $P.path
  if ($null -ne $item -and [bool]$item.IsFolder -eq $folders) { $item.InvokeVerb('delete') }
  Ok @{ ok = $true }
}

if ($Action -ceq 'devices') { Ok @(Do-Devices) }
elseif ($Action -ceq 'exists') {
  $item = Resolve-Item $P.devicePath $P.path
  if ($null -eq $item) { Ok @{ exists = $false } }
  if ([string]$P.type -ceq 'dir') { Ok @{ exists = [bool]$item.IsFolder } }
  if ([string]$P.type -ceq 'file') { Ok @{ exists = (-not [bool]$item.IsFolder) } }
  Ok @{ exists = $true }
}
elseif ($Action -ceq 'list-dirs') {
  $item = Resolve-Item $P.devicePath $P.path
  if (-not (Test-IsFolder $item)) { Ok @() }
  Ok @(Get-FolderChildren $item | ForEach-Object { [string]$_.Name })
}
elseif ($Action -ceq 'scan-dji-missions') { Ok @(Do-Scan) }
elseif ($Action -ceq 'mtime') {
  $secs = $null
  try { $secs = Get-UnixSeconds (Resolve-Item $P.devicePath $P.path) } catch { $secs = $null }
  Ok @{ unixSeconds = $secs }
}
elseif ($Action -ceq 'mkdirp') {
  if ($null -eq (Ensure-DirSegs $P.devicePath @(Split-Segments $P.path))) { Fail 'mkdirp failed' }
  Ok @{ ok = $true }
}
elseif ($Action -ceq 'push') { Do-Push }
elseif ($Action -ceq 'pull') { Do-Pull }
elseif ($Action -ceq 'rm') { Do-Remove $false }
elseif ($Action -ceq 'rmdir') { Do-Remove $true }
else { Fail ('Unknown action: ' + $Action) }
