"""Small torch models that more than one test file builds (torch imported when one is made)."""


def residual_stack():
    """Sequential(Sequential(conv, relu, pool), Sequential(Residual, Sequential(conv, relu)), head),
    the residual's body a Sequential(conv, relu, conv): convolutions under numbered modules at three
    depths. Returns the model (in eval mode) and an input."""
    import torch
    nn = torch.nn

    class Residual(nn.Module):
        def __init__(self, channels):
            super().__init__()
            self.body = nn.Sequential(nn.Conv2d(channels, channels, 3, padding=1), nn.ReLU(),
                                      nn.Conv2d(channels, channels, 3, padding=1))

        def forward(self, x):
            return x + self.body(x)

    torch.manual_seed(0)
    net = nn.Sequential(
        nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2)),
        nn.Sequential(Residual(16), nn.Sequential(nn.Conv2d(16, 8, 3, padding=1), nn.ReLU())),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))
    return net.eval(), torch.rand(1, 3, 16, 16, generator=torch.Generator().manual_seed(1))


def lookalikes():
    """Modules named `conv` and `conv_1` (a name like a second call's), and a Sequential reached
    through a module whose own forward never runs. Returns the model (in eval mode) and an input."""
    import torch
    nn = torch.nn

    class Lookalikes(nn.Module):
        def __init__(self):
            super().__init__()
            self.block = nn.Module()
            self.block.seq = nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU())
            self.conv = nn.Conv2d(4, 4, 3, padding=1)
            self.conv_1 = nn.Conv2d(4, 4, 3, padding=1)
            self.head = nn.Linear(4, 3)

        def forward(self, x):
            x = self.conv_1(self.conv(self.block.seq(x)))
            return self.head(x.mean(dim=(2, 3)))

    torch.manual_seed(0)
    return Lookalikes().eval(), torch.rand(1, 3, 8, 8, generator=torch.Generator().manual_seed(1))
