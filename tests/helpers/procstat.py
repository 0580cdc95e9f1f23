"""What /proc says about a process: resident memory and CPU time."""
import os


def status_mib(key, pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {key}")


def rss_mib(pid="self"):
    """Resident memory."""
    return status_mib("VmRSS", pid)


def reserved_mib(pid="self"):
    """Address space, touched or not."""
    return status_mib("VmSize", pid)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
