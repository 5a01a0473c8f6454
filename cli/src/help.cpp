#include "commands.hpp"

namespace kestrix::cli {

// Printed as it stands, followed by one line feed.
const char* const kHelpText = R"KESTRIXHELP(kestrix：Kestrix Q7B240R 采集卡命令行工具

用法：kestrix [全局选项] <命令> [参数]

全局选项
  -p, --port <串口>      板上 USB-C 串口，如 COM5、/dev/ttyACM0（不给则自动查找；环境变量 KESTRIX_PORT）
  -i, --ip <地址>        设备 IP，默认 192.168.1.128（环境变量 KESTRIX_IP）
      --host-port <n>    本机接收数据的 UDP 端口，默认 5000，被占用时自动换（环境变量 KESTRIX_HOST_PORT）
  -h, --help             本说明          -V, --version   版本

串口上的命令（USB-C，115200 8N1）
  ports [--all]                  列出 USB 串口，标出采集卡（--all 列出全部串口）
  log [--boot] [--seconds N] [--until 文字] [-o 文件]
                                 显示串口输出的调试日志，每行带时间；Ctrl-C 结束
                                 --boot：等到开机自检报告结束（先运行本命令，再给板子上电）
  at [指令 ...]                  原样发送 AT 指令并显示应答；不带指令时进入交互方式
  info                           版本、自检结果、系统状态、网络参数
  selftest [--run]               上次自检的结果；--run 重新自检并显示完整报告（约 10 s）
  sfp [on|off|both]              查询 / 开关光口激光（on = SFP0，both = SFP0 和 SFP1）；上电默认关
  range [<对象> <10|5|2>]        查询 / 设置量程；对象为 S0A..S2D、S0..S2 或 ALL
  read [对象] [--window 0|1|2]   读数：均值、rms、最小、最大（窗口 0 = 1 ms，1 = 100 ms，2 = 1 s）
  net [show]                     正在使用的和保存在 Flash 里的网络参数
  net set [ip=] [gw=] [mask=] [host=]    设置（立即生效，不保存）
  net save | net default         保存到 Flash | 清除保存值并恢复默认

光口上的命令（SFP0，UDP；先 kestrix sfp on）
  link                           连接设备：版本、运行时间、采样时钟、板级状态、网络计数器
  monitor [--window 0|1|2] [--watch] [--range 10|5|2]
                                 12 路读数（不启动采集）；--watch 每秒刷新；--range 时加一列电压
  raw [--dec r] [-o 文件.csv]    1024 点原始波形（100 MSPS / 2^r），12 路同时
  acquire [--ch 列表] [--rate 点每秒] [-n 点数] [--band Hz] [--jumbo] [--no-ts] [-o 文件.csv]
                                 用内部转换时钟采集。默认 --ch all --rate 1e6 -n 100000，不滤波
                                 （每 N 个采样取一个）；--band 给出信号带宽时经重采样滤波
  trigger --conv <输入> [--edge r|f|rf] [--threshold 码] [--ch 列表] [-n 点数] [--band Hz | --raw]
          [--timeout 秒] [--jumbo] [--no-ts] [-o 文件.csv]
                                 触发采集：--conv 输入上每个边沿给每个目标通道采一个值，各采 n 点
                                 默认 --edge r --threshold 1400（±10 V 档约 2.2 V）--ch S0A -n 10000
  reg <地址> [值]                读 / 写寄存器（十六进制加 0x）；--serial 改走串口

综合
  check                          逐项检查：串口、版本、自检、状态、激光、光口连接、读数、采集

通道列表：S0A,S0B,S1C、槽位 S0、或 all。数据包默认按标准 MTU（1500）发送，--jumbo 改用 8 KB 大包
（网卡和交换机 MTU 需 ≥ 9000）。CSV 的列：group,index,time,source,<通道...>，值为 ADC 码。)KESTRIXHELP";

}  // namespace kestrix::cli
