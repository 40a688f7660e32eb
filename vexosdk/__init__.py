"""Python interface to the Vexo detector SDK (libVexoSdk).

Start with :obj:`vexosdk.vexo.Device`; importing :mod:`vexosdk.vexo` loads every module of the
package.
"""
